// Which peers' paths are looked after and what that asks of the endpoint, without any network.

#include <gtest/gtest.h>

#include <algorithm>

#include "transport/identity.hpp"
#include "transport/path_manager.hpp"
#include "udp_address.hpp"

namespace orvik::transport::detail {
namespace {

using udp = boost::asio::ip::udp;
using namespace std::chrono_literals;

bool has(const std::vector<NodeId>& nodes, const NodeId& node) {
    return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

// Keeps the order of the pings and any repeats, so the size of the result is the number of pings
// queued for that node.
std::vector<udp::endpoint> pinged(const PathManager::Work& work, const NodeId& node) {
    std::vector<udp::endpoint> out;
    for (const auto& [n, ping] : work.pings) {
        if (n == node) out.push_back(ping.to);
    }
    return out;
}

class PathManagerTest : public ::testing::Test {
protected:
    // Time is passed into the manager's calls, so tests move it by adding to t0 and never sleep.
    PathManager::Time t0 = PathManager::Clock::now();
    PathManager paths;
    NodeId peer = Identity::generate().node_id();
    const std::string relay = "http://relay.test";

    // Answers every ping in `work` from where it went; returns what the answers asked for.
    PathManager::Work answer(const PathManager::Work& work, PathManager::Time now,
                             std::optional<std::uint64_t> instance = std::nullopt) {
        // The answers write to a Work of their own: on_pong may append to it, while the loop is
        // still walking the pings of the one passed in.
        PathManager::Work out;
        for (const auto& [n, ping] : work.pings) paths.on_pong(n, ping.txid, ping.to, instance, now, out);
        return out;
    }
};

TEST_F(PathManagerTest, StrangersPathMessagesMakeUsSendNothing) {
    struct Case {
        const char* name;
        bool known;   // we dialled the node with a relay
        bool in_use;  // a connection or connect with it exists
        bool sends;
    };
    // Being known is not enough to make us send; the node must be in use as well. An unknown node
    // that is in use is left to the next test, where its offer makes it known.
    const Case cases[] = {
        {"unknown, not in use", false, false, false},
        {"known, no longer in use", true, false, false},
        {"known and in use", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own manager, since the fixture's would still know the peer from an
        // earlier case.
        PathManager fresh;
        // Dialling queues work of its own. It goes here so that the check below sees only what the
        // peer's messages caused.
        PathManager::Work setup;
        if (c.known) fresh.dialled(peer, {}, t0, setup);

        PathManager::Work work;
        fresh.on_offer(peer, relay, {ep("10.0.0.9", 7000)}, c.in_use, t0 + 1s, work);
        fresh.on_ping(peer, ep("198.51.100.4", 4000), c.in_use, t0 + 1s, work);
        // Both messages added to the same Work, so empty means that neither the offer nor the ping
        // led to anything being sent.
        EXPECT_EQ(!work.empty(), c.sends);
        EXPECT_EQ(fresh.knows(peer), c.known);
        if (c.sends) {
            EXPECT_TRUE(has(work.offers, peer));
            // The offered address and the address the ping came from both become candidates, and
            // each is pinged.
            const auto to = pinged(work, peer);
            EXPECT_NE(std::find(to.begin(), to.end(), ep("10.0.0.9", 7000)), to.end());
            EXPECT_NE(std::find(to.begin(), to.end(), ep("198.51.100.4", 4000)), to.end());
        }
    }
}

TEST_F(PathManagerTest, AnOfferFromANodeInUseIsAnsweredOnceNotInALoop) {
    PathManager::Work first;
    // The peer was never dialled; in_use being true is what lets its offer register it, along with
    // the relay it came through.
    paths.on_offer(peer, relay, {ep("10.0.0.9", 7000)}, true, t0, first);
    ASSERT_TRUE(paths.knows(peer));
    EXPECT_EQ(paths.relay_url(peer), relay);
    EXPECT_TRUE(has(first.offers, peer)) << "the first offer is always answered";
    // The manager only queues offers, so the caller reports when one really went out. The next two
    // checks count from this time: an offer 100ms later gets no reply, one 2s later does. Without
    // that pause two nodes would keep answering each other's offers.
    paths.offer_sent(peer, t0);

    PathManager::Work echo;
    paths.on_offer(peer, relay, {}, true, t0 + 100ms, echo);
    EXPECT_FALSE(has(echo.offers, peer)) << "we just sent ours";

    PathManager::Work later;
    paths.on_offer(peer, relay, {}, true, t0 + 2s, later);
    EXPECT_TRUE(has(later.offers, peer)) << "ours may have been lost meanwhile";
}

TEST_F(PathManagerTest, AnAnsweredPingMakesTheDirectPathAndANewInstanceAskForProbes) {
    PathManager::Work work;
    paths.dialled(peer, {ep("10.0.0.2", 7000)}, t0, work);
    EXPECT_TRUE(has(work.offers, peer));
    // Dialling alone proves no address: there is one ping for the one candidate, and no direct
    // path until its pong arrives.
    ASSERT_EQ(pinged(work, peer).size(), 1u);
    EXPECT_FALSE(paths.direct(peer));

    auto answered = answer(work, t0 + 1ms, 1);
    EXPECT_TRUE(has(answered.changed, peer));
    EXPECT_TRUE(answered.restarted.empty()) << "the first instance seen is no restart";
    EXPECT_TRUE(has(answered.first_instance, peer)) << "but connections made before it are probed";
    ASSERT_TRUE(paths.direct(peer));
    EXPECT_EQ(*paths.direct(peer), ep("10.0.0.2", 7000));

    // The next keep-alive ping is answered by another process with the same key.
    PathManager::Work tick;
    paths.tick({peer}, t0 + kDirectKeepInterval + 1ms, tick);
    ASSERT_FALSE(tick.pings.empty());
    // The instance goes from 1 to 2, which counts as a restart and not as a first sighting; the
    // two lists call for different reactions.
    auto restarted = answer(tick, t0 + kDirectKeepInterval + 2ms, 2);
    EXPECT_TRUE(has(restarted.restarted, peer));
    EXPECT_TRUE(restarted.first_instance.empty());

    // A pong for a node we do not look after changes nothing.
    PathManager::Work stray;
    // The transaction id is one the manager really issued, so it is the unknown node that makes
    // this pong count for nothing.
    paths.on_pong(Identity::generate().node_id(), tick.pings.front().second.txid, ep("10.0.0.2", 7000), 3,
                  t0 + 3s, stray);
    EXPECT_TRUE(stray.empty());
}

TEST_F(PathManagerTest, TicksExpireSilentPathsAndForgetPeersOutOfUse) {
    PathManager::Work work;
    paths.dialled(peer, {ep("10.0.0.2", 7000)}, t0, work);
    answer(work, t0 + 1ms);
    ASSERT_TRUE(paths.direct(peer));

    // Nobody answers any more: the direct path is given up within kDirectTrust and a tick later.
    bool changed = false;
    auto now = t0;
    // The peer stays in use and its pings are dropped unanswered. The limit of 40 ticks ends the
    // loop if the path never expires, and the check after it then fails.
    for (int i = 0; i < 40 && !changed; ++i) {
        now += kPathTick;
        PathManager::Work tick;
        paths.tick({peer}, now, tick);
        changed = has(tick.changed, peer);
    }
    EXPECT_TRUE(changed);
    EXPECT_FALSE(paths.direct(peer));
    // Expiry is noticed only on a tick, so the path may outlive kDirectTrust by a little; two
    // ticks is the slack allowed.
    EXPECT_LE(now - t0, kDirectTrust + 2 * kPathTick);

    // Out of use, it is kept for kPeerLinger, then forgotten.
    PathManager::Work idle;
    // The last tick that listed the peer was at now, so the linger time counts from there. Exactly
    // kPeerLinger later it is still kept; one tick more and it is gone.
    paths.tick({}, now + kPeerLinger, idle);
    EXPECT_TRUE(paths.knows(peer));
    paths.tick({}, now + kPeerLinger + kPathTick, idle);
    EXPECT_FALSE(paths.knows(peer));
    EXPECT_TRUE(paths.empty());
}

TEST_F(PathManagerTest, PeersMetThroughARelayAreBounded) {
    EXPECT_TRUE(paths.met_through_relay(peer, relay, t0));
    // True means newly added. A second meeting returns false and must leave the first relay in
    // place, which the next line checks.
    EXPECT_FALSE(paths.met_through_relay(peer, "http://other.test", t0)) << "known already";
    EXPECT_EQ(paths.relay_url(peer), relay);
    // Starts at 1 because the fixture's peer already holds one of the kMaxPeers places. Copying
    // the counter into the id makes each one distinct, so the table ends exactly full.
    for (std::size_t i = 1; i < kMaxPeers; ++i) {
        NodeId id{};
        std::memcpy(id.data(), &i, sizeof i);
        paths.met_through_relay(id, relay, t0);
    }
    EXPECT_EQ(paths.nodes().size(), kMaxPeers);
    const NodeId late = Identity::generate().node_id();
    EXPECT_FALSE(paths.met_through_relay(late, relay, t0));
    PathManager::Work work;
    // An offer from a node in use would normally register it, as in the earlier test; a full table
    // has to refuse it on this way in too.
    paths.on_offer(late, relay, {ep("10.0.0.9", 7000)}, true, t0, work);
    EXPECT_FALSE(paths.knows(late));
}

}  // namespace
}  // namespace orvik::transport::detail
