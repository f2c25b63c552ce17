/*
 * Checks the tunnel's status and address helpers by exact result: the JSON form and key order of a
 * viewer status, the setters that change a status record, the parsing of LAN beacon datagrams, the
 * list of addresses a host link keeps, and the text shown for a network path. Each test builds its
 * own objects, so they share only the host id constant and can run in any order. Expected texts
 * are compared whole, so rewording a message in the tunnel code means changing it here too.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tunnel/host_link.hpp"
#include "tunnel/lan_beacon.hpp"
#include "tunnel/path_monitor.hpp"
#include "tunnel/viewer_status.hpp"

namespace orvik::tunnel {
namespace {

// The host id that the connected status is marked with, and the one a beacon must name to be
// accepted.
const std::string kId = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";

// Key order is part of what is checked: the names are not alphabetical ("detail" would come
// first), so a JSON type that sorts its keys fails here. The saved port is 9000 while the port in
// use stays 8088, which shows the two fields being mixed up.
TEST(ViewerStatusJson, ThirteenKeysInOrderWithNullForAbsent) {
    const Json j = to_json(idle_status(9000));
    std::vector<std::string> keys;
    for (const auto& item : j.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"phase", "phaseLabel", "message", "detail", "port", "proxyUrl",
                                              "transportKind", "transportDetail", "hostNodeId", "error",
                                              "savedPort", "reconnectCount", "lastHealthCheck"}));
    EXPECT_EQ(
        j.dump(),
        R"({"phase":"idle","phaseLabel":"未连接","message":"等待用户输入配对码。","detail":"","port":8088,)"
        R"("proxyUrl":"http://127.0.0.1:8088","transportKind":null,"transportDetail":null,"hostNodeId":null,)"
        R"("error":null,"savedPort":9000,"reconnectCount":0,"lastHealthCheck":null})");
}

TEST(StatusSetters, ConnectedResetsCountsAndWarningsAppend) {
    StatusRecord record(idle_status(8088));
    // Starts from leftovers of an earlier attempt, so the checks below can tell fields that
    // connecting resets from one it leaves alone.
    record.update([](ViewerStatus& s) {
        s.reconnectCount = 5;
        s.error = "old";
        s.transportKind = "中继";
    });
    mark_connected(record, "http://127.0.0.1:9001", 65536, 9001, kId, 9001);
    ViewerStatus s = record.snapshot();
    EXPECT_EQ(s.phase, "connected");
    EXPECT_EQ(s.detail, "本地代理已监听 http://127.0.0.1:9001，tcp_send_buffer=65536");
    EXPECT_EQ(s.reconnectCount, 0u);
    EXPECT_FALSE(s.error);
    EXPECT_EQ(s.transportKind, "中继");  // left as it was
    // Holds the current time, so only its presence is checked.
    ASSERT_TRUE(s.lastHealthCheck);

    // The warning is joined to the existing detail with "；" and also becomes the error.
    apply_status_warning(record, "T");
    s = record.snapshot();
    EXPECT_EQ(s.detail, "本地代理已监听 http://127.0.0.1:9001，tcp_send_buffer=65536；T");
    EXPECT_EQ(s.error, "T");

    // An idle status has an empty detail, so no separator may appear before the warning. The phase
    // still moves from idle to connected.
    StatusRecord empty(idle_status(8088));
    apply_status_warning(empty, "T");
    EXPECT_EQ(empty.snapshot().detail, "T");
    EXPECT_EQ(empty.snapshot().phase, "connected");
}

// Words may be split by runs of blanks, tabs or the wide space U+3000, with leading blanks, a plus
// sign and further words allowed. The port must lie in 1 to 65535, and the tag is case-sensitive.
TEST(LanBeacon, WordRules) {
    struct Case {
        std::string datagram;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"OV1-LAN1 " + kId + " 7000", 7000},
        {"OV1-LAN1\t" + kId + "\t\t7000", 7000},
        {"  OV1-LAN1   " + kId + "   +7000  extra words\n", 7000},
        {"OV1-LAN1\u3000" + kId + "\u30007000", 7000},
        {"OV1-LAN1 " + kId + " 65535", 65535},
        {"OV1-LAN1 " + kId + " 0", std::nullopt},
        {"OV1-LAN1 " + kId + " 70000", std::nullopt},
        {"OV1-LAN1 " + kId + " -7000", std::nullopt},
        {"OV1-LAN1 " + kId + " +", std::nullopt},
        {"OV1-LAN1 " + kId + " 70a", std::nullopt},
        {"OV1-LAN1 " + kId, std::nullopt},
        {"ov1-lan1 " + kId + " 7000", std::nullopt},
        {"OV1-LAN1 " + std::string(64, 'a') + " 7000", std::nullopt},  // another host
        {"OV1-LAN1 " + kId + "\xff 7000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_lan_beacon(c.datagram, kId), c.port) << c.datagram;
}

// Four learnt addresses are kept besides the given one. Learning 2 to 7 leaves 4, 5, 6, 7; hearing
// 4 again makes it 5, 6, 7, 4; adding 8 drops 5, leaving 6, 7, 4, 8 after the given 1. Without the
// reordering 4 would have been dropped instead.
TEST(HostLinkAddresses, OnlyTheMostRecentlyHeardLearntAddressesAreKept) {
    boost::asio::io_context io;
    const auto at = [](int last_byte, std::uint16_t port) {
        return boost::asio::ip::udp::endpoint(
            boost::asio::ip::make_address_v4("127.0.0." + std::to_string(last_byte)), port);
    };
    transport::NodeAddr given;
    given.relay_urls = {"http://127.0.0.1:3340"};
    given.direct = {at(1, 7000)};
    HostLink link(io.get_executor(), "credential", given);

    EXPECT_FALSE(link.add_direct_address(at(1, 7000)));  // given at the start: stays, not learnt
    for (int i = 2; i <= 7; ++i) EXPECT_TRUE(link.add_direct_address(at(i, 7000)));
    EXPECT_FALSE(link.add_direct_address(at(4, 7000)));  // heard again: the most recent now
    EXPECT_TRUE(link.add_direct_address(at(8, 7000)));

    const auto address = link.address();
    EXPECT_EQ(address.relay_urls, given.relay_urls);
    EXPECT_EQ(address.direct, (std::vector{at(1, 7000), at(6, 7000), at(7, 7000), at(4, 7000), at(8, 7000)}));
}

// An IPv6 address needs brackets so that its own colons stay apart from the one before the port.
TEST(PathClassification, TextsPerKind) {
    transport::PathInfo none;
    EXPECT_EQ(path_text(classify_path(none)), "未知(路径尚未建立)");

    transport::PathInfo direct;
    direct.kind = transport::PathInfo::Kind::Direct;
    direct.remote = {boost::asio::ip::make_address("192.0.2.7"), 4433};
    EXPECT_EQ(path_text(classify_path(direct)), "P2P 直连 (192.0.2.7:4433)");
    direct.remote = {boost::asio::ip::make_address("2001:db8::1"), 4433};
    EXPECT_EQ(path_text(classify_path(direct)), "P2P 直连 ([2001:db8::1]:4433)");

    transport::PathInfo relay;
    relay.kind = transport::PathInfo::Kind::Relay;
    relay.relay_url = "https://relay.example/";
    EXPECT_EQ(path_text(classify_path(relay)), "中继 (https://relay.example/)");
}

}  // namespace
}  // namespace orvik::tunnel
