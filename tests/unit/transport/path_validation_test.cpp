// Path messages and the direct-path bookkeeping, without any network.

#include <gtest/gtest.h>

#include "transport/path_messages.hpp"
#include "transport/peer_path.hpp"
#include "udp_address.hpp"

namespace orvik::transport::detail {
namespace {

using udp = boost::asio::ip::udp;
using namespace std::chrono_literals;

TEST(PathMessages, OnlyTheNamedPeerOpensThemAndTheSenderIsProven) {
    const Identity alice, bob, mallory;
    PathCrypto a(alice), b(bob), m(mallory);
    PathMessage offer;
    offer.type = PathMessage::Type::Offer;
    offer.addrs = {ep("10.0.0.1", 4000), ep("::1", 5000)};
    const auto sealed = a.seal(bob.node_id(), offer);
    ASSERT_TRUE(is_path_message(sealed));

    auto opened = b.open(sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->first, alice.node_id());
    EXPECT_EQ(opened->second.addrs, offer.addrs);

    EXPECT_FALSE(m.open(sealed)) << "sealed for bob, not mallory";
    // Claiming to be alice without her key: the box does not open.
    auto forged = m.seal(bob.node_id(), offer);
    std::copy(alice.node_id().begin(), alice.node_id().end(), forged.begin() + kPathMagic.size());
    EXPECT_FALSE(b.open(forged));
    // Any flipped bit is refused.
    for (std::size_t i : {std::size_t{5}, sealed.size() / 2, sealed.size() - 1}) {
        auto bad = sealed;
        bad[i] ^= 0x01;
        EXPECT_FALSE(b.open(bad)) << "byte " << i;
    }
}

TEST(PathMessages, PingsAreAsLargeAsTheirPongs) {
    const Identity alice, bob;
    PathCrypto a(alice);
    PathMessage ping, pong;
    ping.type = PathMessage::Type::Ping;
    pong.type = PathMessage::Type::Pong;
    pong.observed = ep("203.0.113.7", 41641);
    EXPECT_EQ(a.seal(bob.node_id(), ping).size(), a.seal(bob.node_id(), pong).size());
}

class PeerPathTest : public ::testing::Test {
protected:
    PeerPath::Time t0 = PeerPath::Clock::now();
    PeerPath path;

    // Pings due at `now`, answered from where they went unless `answer` says otherwise.
    void answer_all(PeerPath::Time now, std::optional<udp::endpoint> from = std::nullopt) {
        for (const auto& p : path.due_pings(now)) path.on_pong(p.txid, from.value_or(p.to), now + 1ms);
    }
};

TEST_F(PeerPathTest, AnAnsweredCandidateBecomesTheDirectPath) {
    path.add_candidate(ep("10.0.0.2", 7000));
    EXPECT_FALSE(path.direct());
    answer_all(t0);
    ASSERT_TRUE(path.direct());
    EXPECT_EQ(*path.direct(), ep("10.0.0.2", 7000));
}

TEST_F(PeerPathTest, APongFromAnotherAddressOrWithAnUnknownIdProvesNothing) {
    path.add_candidate(ep("10.0.0.2", 7000));
    answer_all(t0, ep("10.0.0.66", 7000));
    EXPECT_FALSE(path.direct());
    EXPECT_FALSE(path.on_pong(TxId{}, ep("10.0.0.2", 7000), t0));
    EXPECT_FALSE(path.direct());
}

TEST_F(PeerPathTest, ASilentDirectPathFallsBackAndIsTakenAgainWhenItAnswers) {
    const auto a = ep("10.0.0.2", 7000);
    path.add_candidate(a);
    answer_all(t0);
    ASSERT_TRUE(path.direct());
    // Pings keep going out every second; nobody answers.
    auto now = t0;
    bool fell_back = false;
    for (int i = 0; i < 10 && !fell_back; ++i) {
        now += 500ms;
        path.due_pings(now);
        fell_back = path.expire(now);
    }
    EXPECT_TRUE(fell_back);
    EXPECT_FALSE(path.direct());
    EXPECT_LE(now - t0, kDirectTrust + 1s);
    // Probing continues while on the relay, and the first answer brings the path back.
    now += kProbeInterval;
    answer_all(now);
    ASSERT_TRUE(path.direct());
    EXPECT_EQ(*path.direct(), a);
}

TEST_F(PeerPathTest, ADirectPathThatMissedAnAnswerIsAskedAgainWithinATick) {
    const auto a = ep("10.0.0.2", 7000);
    path.add_candidate(a);
    answer_all(t0);
    ASSERT_TRUE(path.direct());
    // Answered: the next keep ping comes a whole interval later.
    EXPECT_TRUE(path.due_pings(t0 + kDirectRetryInterval).empty());
    auto now = t0 + kDirectKeepInterval;
    ASSERT_EQ(path.due_pings(now).size(), 1u);  // goes unanswered (a restarting peer)
    EXPECT_TRUE(path.due_pings(now + kDirectRetryInterval - 1ms).empty());
    now += kDirectRetryInterval;
    const auto again = path.due_pings(now);
    ASSERT_EQ(again.size(), 1u);
    path.on_pong(again.front().txid, a, now + 1ms);
    // Answered again: back to the keep interval.
    EXPECT_TRUE(path.due_pings(now + kDirectRetryInterval + 2ms).empty());
    EXPECT_EQ(path.due_pings(now + kDirectKeepInterval).size(), 1u);
}

TEST_F(PeerPathTest, AnAddressThatAnsweredLatelyIsAskedOftenAfterThePathDied) {
    // The lost path's address is where a restarting peer comes back: asked at the keep interval
    // for a while, and at the slow probe interval like any other address once that is over.
    const auto was = ep("10.0.0.2", 7000), never = ep("10.0.0.3", 7000);
    path.add_candidate(was);
    answer_all(t0);
    path.add_candidate(never);
    auto now = t0;
    while (!path.expire(now)) {
        now += kDirectRetryInterval;
        path.due_pings(now);
    }
    ASSERT_FALSE(path.direct());
    const auto asked = [&](PeerPath::Time at) {
        std::vector<udp::endpoint> to;
        for (const auto& p : path.due_pings(at)) to.push_back(p.to);
        return to;
    };
    now += kProbeInterval;
    asked(now);  // both once
    EXPECT_EQ(asked(now + kDirectKeepInterval), std::vector{was});
    EXPECT_EQ(asked(now + kProbeInterval), (std::vector{was, never}));
    now = t0 + kLostPathMemory + 1s;
    asked(now);
    EXPECT_TRUE(asked(now + kDirectKeepInterval).empty());
    EXPECT_EQ(asked(now + kProbeInterval).size(), 2u);
}

TEST_F(PeerPathTest, AnotherLiveAddressTakesOverWhenTheCurrentOneDies) {
    const auto lan = ep("192.168.1.5", 7000), wan = ep("203.0.113.5", 7000);
    path.add_candidate(lan);
    path.add_candidate(wan);
    answer_all(t0);
    ASSERT_TRUE(path.direct());
    const auto first = *path.direct();
    const auto other = first == lan ? wan : lan;
    // Only the other address keeps answering.
    auto now = t0;
    for (int i = 0; i < 8; ++i) {
        now += 500ms;
        for (const auto& p : path.due_pings(now)) {
            if (p.to == other) path.on_pong(p.txid, p.to, now);
        }
        path.expire(now);
    }
    ASSERT_TRUE(path.direct());
    EXPECT_EQ(*path.direct(), other);
}

TEST_F(PeerPathTest, CandidatesAreBoundedAndJunkIsRefused) {
    EXPECT_FALSE(path.add_candidate(ep("0.0.0.0", 7000)));
    EXPECT_FALSE(path.add_candidate(ep("10.0.0.1", 0)));
    EXPECT_TRUE(path.add_candidate(ep("10.0.0.1", 1)));
    EXPECT_FALSE(path.add_candidate(ep("10.0.0.1", 1)));
    for (unsigned short p = 2; p < 200; ++p) path.add_candidate(ep("10.0.0.1", p));
    EXPECT_LE(path.due_pings(t0).size(), kMaxCandidates);
}

}  // namespace
}  // namespace orvik::transport::detail
