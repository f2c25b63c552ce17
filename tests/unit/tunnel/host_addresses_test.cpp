// Where a host can be reached: its beacons and the addresses a link keeps.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tunnel/host_link.hpp"
#include "tunnel/lan_beacon.hpp"

namespace orvik::tunnel {
namespace {

const std::string kId = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";

// A beacon is read as words split by white space, tabs and the wide space U+3000 included: the
// exact tag, the id of the wanted host, then a decimal port. Words after the port are ignored. The
// port may carry a plus sign but must lie in 1 to 65535, so 65535 passes while 0 and 70000 give no
// port at all.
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

TEST(HostLinkAddresses, OnlyTheMostRecentlyHeardLearntAddressesAreKept) {
    // The context is never run, so the test sees just the bookkeeping done inside the calls
    // themselves.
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
    // Four learnt addresses are kept beside the given one. After 2 to 7 these are 4, 5, 6, 7;
    // hearing 4 again moves it to the end (5, 6, 7, 4), and 8 then pushes out 5, which leaves 6,
    // 7, 4, 8.
    for (int i = 2; i <= 7; ++i) EXPECT_TRUE(link.add_direct_address(at(i, 7000)));
    EXPECT_FALSE(link.add_direct_address(at(4, 7000)));  // heard again: the most recent now
    EXPECT_TRUE(link.add_direct_address(at(8, 7000)));

    const auto address = link.address();
    EXPECT_EQ(address.relay_urls, given.relay_urls);
    EXPECT_EQ(address.direct, (std::vector{at(1, 7000), at(6, 7000), at(7, 7000), at(4, 7000), at(8, 7000)}));
}

}  // namespace
}  // namespace orvik::tunnel
