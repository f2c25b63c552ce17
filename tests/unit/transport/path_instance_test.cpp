// The instance value in pongs: its wire layouts next to the older ones, and how a change of it
// marks a restarted peer.

#include <gtest/gtest.h>

#include "transport/path_messages.hpp"
#include "transport/peer_path.hpp"
#include "udp_address.hpp"

namespace orvik::transport::detail {
namespace {

using udp = boost::asio::ip::udp;
using namespace std::chrono_literals;

PathMessage ping(bool wants_instance) {
    PathMessage m;
    m.type = PathMessage::Type::Ping;
    m.txid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    m.wants_instance = wants_instance;
    return m;
}

PathMessage pong(std::optional<std::uint64_t> instance) {
    PathMessage m;
    m.type = PathMessage::Type::Pong;
    m.txid = {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    m.instance = instance;
    if (!instance) m.observed = ep("203.0.113.7", 41641);
    return m;
}

TEST(PathMessageLayout, EveryKindSurvivesTheRoundTripAndNoPongOutgrowsAPing) {
    PathMessage offer;
    offer.type = PathMessage::Type::Offer;
    offer.addrs = {ep("10.0.0.1", 4000), ep("2001:db8::5", 5000)};
    const std::vector<PathMessage> cases = {
        ping(false), ping(true), pong(std::nullopt), pong(0x0123456789abcdefull), pong(0), offer};
    for (const auto& m : cases) {
        const auto body = encode_path_body(m);
        const auto back = decode_path_body(body);
        ASSERT_TRUE(back) << "type " << static_cast<int>(m.type);
        EXPECT_EQ(*back, m) << "type " << static_cast<int>(m.type);
    }
    const auto ping_size = encode_path_body(ping(true)).size();
    EXPECT_LE(encode_path_body(pong(42)).size(), ping_size);
    EXPECT_LE(encode_path_body(pong(std::nullopt)).size(), ping_size);
}

TEST(PathMessageLayout, OlderPeersKeepTheirLayout) {
    // A ping that does not ask for the instance (what an older peer sends) has zero padding, as
    // before; the pong it gets back is the older pong, type byte 2 with the observed address.
    const auto old_ping = encode_path_body(ping(false));
    EXPECT_EQ(old_ping.size(), 31u);
    EXPECT_TRUE(std::all_of(old_ping.begin() + 13, old_ping.end(), [](auto b) { return b == 0; }));
    const auto old_pong = encode_path_body(pong(std::nullopt));
    EXPECT_EQ(old_pong[0], 2);
    EXPECT_EQ(old_pong.size(), 31u);
    // The instance pong has a type byte of its own, which an older peer refuses rather than misreads.
    EXPECT_NE(encode_path_body(pong(7))[0], 2);
    // A new ping is still the size an older peer requires of a ping.
    EXPECT_EQ(encode_path_body(ping(true)).size(), 31u);
}

TEST(PathMessageLayout, ShortBodiesAndUnknownTypesAreRefusedLongerOnesRead) {
    for (const auto& m : {ping(true), pong(7), pong(std::nullopt)}) {
        auto body = encode_path_body(m);
        EXPECT_FALSE(decode_path_body(std::span(body).first(body.size() - 1 - (m.instance ? 10 : 0))));
        body.push_back(0xee);  // a later version's field
        auto back = decode_path_body(body);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, m);
    }
    EXPECT_FALSE(decode_path_body(std::vector<std::uint8_t>{}));
    EXPECT_FALSE(decode_path_body(std::vector<std::uint8_t>(40, 9)));
    // An offer that claims more addresses than it carries, or more than allowed.
    EXPECT_FALSE(decode_path_body(std::vector<std::uint8_t>{3, 2}));
    std::vector<std::uint8_t> too_many{3, static_cast<std::uint8_t>(kMaxOfferedAddresses + 1)};
    too_many.resize(2 + 18 * (kMaxOfferedAddresses + 1));
    EXPECT_FALSE(decode_path_body(too_many));
}

TEST(PathMessageLayout, AnInstancePongCrossesTheBox) {
    const Identity host, viewer;
    PathCrypto h(host), v(viewer);
    auto opened = v.open(h.seal(viewer.node_id(), pong(99)));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->second.instance, std::optional<std::uint64_t>(99));
}

class PeerRestartTest : public ::testing::Test {
protected:
    PeerPath::Time now = PeerPath::Clock::now();
    PeerPath path;
    const udp::endpoint host = ep("10.0.0.2", 7000);

    void SetUp() override { path.add_candidate(host); }
    // One round of pings answered by `instance` (nullopt: an older host).
    void answer(std::optional<std::uint64_t> instance, udp::endpoint from) {
        now += kProbeInterval;
        for (const auto& p : path.due_pings(now)) path.on_pong(p.txid, from, now + 1ms, instance);
    }
};

TEST_F(PeerRestartTest, ANewInstanceIsReportedOnceTheSameOneNever) {
    answer(1, host);
    EXPECT_FALSE(path.take_restart()) << "the first instance seen is no restart";
    answer(1, host);
    EXPECT_FALSE(path.take_restart());
    answer(2, host);
    EXPECT_TRUE(path.take_restart());
    EXPECT_FALSE(path.take_restart()) << "reported once";
    answer(2, host);
    EXPECT_FALSE(path.take_restart());
    EXPECT_TRUE(path.direct());
}

TEST_F(PeerRestartTest, TheFirstInstanceIsReportedOnceAndIsNoRestart) {
    // A connection made before this answer may be with an earlier process, killed before its first.
    answer(std::nullopt, host);
    EXPECT_FALSE(path.take_first_instance()) << "an older host names no instance";
    answer(1, host);
    EXPECT_TRUE(path.take_first_instance());
    EXPECT_FALSE(path.take_first_instance()) << "reported once";
    EXPECT_FALSE(path.take_restart());
    answer(2, host);
    EXPECT_FALSE(path.take_first_instance());
    EXPECT_TRUE(path.take_restart());
}

TEST_F(PeerRestartTest, PongsWithoutInstanceOrThatProveNothingChangeNothing) {
    answer(1, host);
    answer(std::nullopt, host);  // an older host process
    EXPECT_FALSE(path.take_restart());
    // A pong from another address, or for no ping of ours, carries no weight.
    answer(5, ep("10.0.0.66", 7000));
    EXPECT_FALSE(path.on_pong(TxId{}, host, now, 6));
    EXPECT_FALSE(path.take_restart());
}

}  // namespace
}  // namespace orvik::transport::detail
