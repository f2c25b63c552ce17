// The address book and the order connects dial in, and what an address answered by another key
// costs, without any network.

#include <gtest/gtest.h>

#include "transport/constants.hpp"
#include "transport/dialer.hpp"
#include "transport/identity.hpp"
#include "udp_address.hpp"

namespace orvik::transport::detail {
namespace {

using udp = boost::asio::ip::udp;
using namespace std::chrono_literals;

// give_up quotes this text after the refused address, so the expected message further down changes
// with it.
const Error kMismatch(ErrorKind::peer_key_mismatch, "peer key does not match the dialled node id");

// Time is passed to the dialer as an argument, so tests move the clock by adding to t0 and never
// sleep.
class DialerTest : public ::testing::Test {
protected:
    Dialer::Time t0 = Dialer::Clock::now();
    Dialer dialer;
    NodeId node = Identity::generate().node_id();

    // An address of the shared node with direct endpoints only; an empty list still names the
    // node.
    NodeAddr direct(std::vector<udp::endpoint> addrs) { return NodeAddr{node, {}, std::move(addrs)}; }
    static bool any(const udp::endpoint&) { return true; }
};

TEST_F(DialerTest, ConnectsGoRoundTheUsableAddressesInTheOrderLearnt) {
    const auto a = ep("10.0.0.1", 1), b = ep("10.0.0.2", 2), v6 = ep("fd00::3", 3);
    dialer.learn(direct({a, b, v6}), t0);
    dialer.learn(direct({b}), t0);  // known already: kept once, in its place
    // The plan is asked for without any address, so what it dials comes from the book filled by
    // learn.
    auto plan = dialer.plan(direct({}), "x/1", t0);
    // The filter stands for what the caller can send to. The IPv6 address is passed over without
    // ending the round, which gives a, b, a, b.
    auto v4_only = [](const udp::endpoint& e) { return e.address().is_v4(); };
    std::vector<udp::endpoint> order;
    for (int i = 0; i < 4; ++i) order.push_back(*dialer.next_direct(plan, v4_only));
    EXPECT_EQ(order, (std::vector<udp::endpoint>{a, b, a, b}));
    EXPECT_FALSE(dialer.give_up(plan, t0 + 1h)) << "nothing was refused: a connect waits";

    // A node the book has never heard of has nothing to dial, and next_direct returns empty.
    auto none = dialer.plan(NodeAddr{Identity::generate().node_id(), {}, {}}, "x/1", t0);
    EXPECT_FALSE(dialer.next_direct(none, any));
}

TEST_F(DialerTest, TheBookKeepsTheNewestAddresses) {
    // Ports 1 to kMaxCandidates + 5 are learnt one by one. The five oldest are pushed out, so port
    // 6 is in front and the last one learnt is at the back.
    for (unsigned short p = 1; p <= kMaxCandidates + 5; ++p) dialer.learn(direct({ep("10.0.0.1", p)}), t0);
    const NodeAddr* known = dialer.find(node);
    ASSERT_NE(known, nullptr);
    ASSERT_EQ(known->direct.size(), kMaxCandidates);
    EXPECT_EQ(known->direct.front(), ep("10.0.0.1", 6));
    EXPECT_EQ(known->direct.back(), ep("10.0.0.1", kMaxCandidates + 5));
}

TEST_F(DialerTest, ARefusedAddressIsSkippedUntilNothingIsLeft) {
    struct Case {
        const char* name;
        std::vector<udp::endpoint> direct;
        std::vector<std::string> relays;
        bool gives_up;  // after the first address is refused
    };
    const auto imp = ep("10.0.0.66", 7000), host = ep("10.0.0.2", 7000);
    const Case cases[] = {
        {"another address is left", {imp, host}, {}, false},
        {"a relay is left", {imp}, {"http://relay.test"}, false},
        {"nothing is left", {imp}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A dialer for each case, as a refusal remembered from the case before would hide the same
        // address here.
        Dialer fresh;
        const NodeAddr addr{node, c.relays, c.direct};
        fresh.learn(addr, t0);
        auto plan = fresh.plan(addr, "x/1", t0);
        ASSERT_EQ(fresh.next_direct(plan, any), imp);
        // The refusal is timed at t0, and even with nothing left to dial the plan holds out until
        // kRefusedGrace has passed. The checks sit 1 ms before that moment and exactly on it.
        fresh.refuse(plan, imp, kMismatch, t0);
        EXPECT_FALSE(fresh.give_up(plan, t0 + kRefusedGrace - 1ms)) << "a new address may still come";
        const auto error = fresh.give_up(plan, t0 + kRefusedGrace);
        ASSERT_EQ(error.has_value(), c.gives_up);
        if (error) {
            EXPECT_EQ(error->text(),
                      "no address of the node is left to dial: 10.0.0.66:7000: peer key does not match the "
                      "dialled node id");
        } else if (c.direct.size() > 1) {
            // The refused address has left the round, so the next turn goes to the other one.
            EXPECT_EQ(fresh.next_direct(plan, any), host);
        }
    }
}

TEST_F(DialerTest, ARefusedAddressIsNotRelearntUntilItsHoldPasses) {
    const auto imp = ep("10.0.0.66", 7000);
    dialer.learn(direct({imp}), t0);
    auto plan = dialer.plan(direct({imp}), "x/1", t0);
    dialer.refuse(plan, imp, kMismatch, t0);

    // Heard again at once: not taken back, and a connect naming only it fails with its refusal.
    dialer.learn(direct({imp}), t0 + 1s);
    // The node keeps its entry in the book, only with no direct address, which is why find can be
    // followed without a null check.
    EXPECT_TRUE(dialer.find(node)->direct.empty());
    auto again = dialer.plan(direct({imp}), "x/1", t0 + 1s);
    EXPECT_FALSE(dialer.next_direct(again, any));
    const auto error = dialer.give_up(again, t0 + 1s + kRefusedGrace);
    ASSERT_TRUE(error);
    EXPECT_NE(error->text().find("10.0.0.66:7000"), std::string::npos);

    // A connect that did not name it waits for addresses as usual.
    EXPECT_FALSE(dialer.give_up(dialer.plan(direct({}), "x/1", t0 + 1s), t0 + 1h));

    // Once the hold has passed, the address may be tried again.
    const auto later = t0 + kRefusedAddressHold + 1s;
    // One second past the hold, learning the address works again and the old refusal no longer
    // counts against a new plan, even an hour later.
    dialer.learn(direct({imp}), later);
    auto fresh = dialer.plan(direct({imp}), "x/1", later);
    EXPECT_EQ(dialer.next_direct(fresh, any), imp);
    EXPECT_FALSE(dialer.give_up(fresh, later + 1h));
}

TEST_F(DialerTest, OnlyTheKeyMismatchCountsAsAnotherKey) {
    EXPECT_TRUE(Dialer::is_key_mismatch(kMismatch));
    // Told by its kind, not its words: wrapped in context it is still one.
    EXPECT_TRUE(Dialer::is_key_mismatch(kMismatch.context("connect failed")));
    // An error without the mismatch kind is an ordinary failed attempt, whatever its words say.
    EXPECT_FALSE(Dialer::is_key_mismatch(Error("peer does not speak ALPN x/1")));
    EXPECT_FALSE(Dialer::is_key_mismatch(Error("no answer from the peer")));
}

}  // namespace
}  // namespace orvik::transport::detail
