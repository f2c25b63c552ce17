/*
 * Checks a link made of two independent directions that share one schedule and one start time.
 * Packets are offered with a direction and a time, and the link applies its blackholes and its
 * lossy spell before the figures of that direction decide.
 */
#include "linkemu/link.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orvik::linkemu {
namespace {

using namespace std::chrono_literals;

const Time t0 = Time{} + 1h;

Figures lossy() {
    Figures f;
    f.loss = 0.3;
    return f;
}

TEST(Link, EachDirectionDecidesOnItsOwnPackets) {
    // What a>b drops must not change with traffic the other way (its timing varies from run to run).
    std::vector<bool> alone, beside;
    // Both links get the same figures, seed and start, so only the traffic the other way can make
    // them differ.
    Link quiet(lossy(), lossy(), {}, 5, t0);
    Link busy(lossy(), lossy(), {}, 5, t0);
    for (int i = 0; i < 1000; ++i) {
        alone.push_back(quiet.offer(Way::a_to_b, t0 + i * 1ms, 1200).drop.has_value());
        // Sends 0, 1 or 2 packets the other way before each one compared. A random sequence shared
        // by both directions would shift and change the later drops.
        for (int k = 0; k < i % 3; ++k) (void)busy.offer(Way::b_to_a, t0 + i * 1ms, 1200);
        beside.push_back(busy.offer(Way::a_to_b, t0 + i * 1ms, 1200).drop.has_value());
    }
    EXPECT_EQ(alone, beside);
    // Yet the two directions do not mirror each other.
    Link both(lossy(), lossy(), {}, 5, t0);
    std::vector<bool> forth, back;
    for (int i = 0; i < 1000; ++i) {
        forth.push_back(both.offer(Way::a_to_b, t0 + i * 1ms, 1200).drop.has_value());
        back.push_back(both.offer(Way::b_to_a, t0 + i * 1ms, 1200).drop.has_value());
    }
    // One seed serves both directions, yet each must draw its own sequence from it.
    EXPECT_NE(forth, back);
}

TEST(Link, BlackholesStopBothDirections) {
    Schedule window;
    window.blackhole_after = 100ms;
    window.blackhole_for = 50ms;
    Link link({}, {}, window, 1, t0);
    // The window includes its start and excludes its end: 100 ms and 149 ms are blocked, 99 ms and
    // 150 ms are not.
    for (const Way way : {Way::a_to_b, Way::b_to_a}) {
        EXPECT_FALSE(link.offer(way, t0 + 99ms, 100).drop);
        EXPECT_EQ(link.offer(way, t0 + 100ms, 100).drop, DropReason::blackhole);
        EXPECT_EQ(link.offer(way, t0 + 149ms, 100).drop, DropReason::blackhole);
        EXPECT_FALSE(link.offer(way, t0 + 150ms, 100).drop);
    }
    // Returns the new state. The manual blackhole works outside the scheduled window, which ended
    // at 150 ms.
    EXPECT_TRUE(link.toggle_blackhole());
    EXPECT_EQ(link.offer(Way::a_to_b, t0 + 1s, 100).drop, DropReason::blackhole);
    EXPECT_EQ(link.offer(Way::b_to_a, t0 + 1s, 100).drop, DropReason::blackhole);
    EXPECT_FALSE(link.toggle_blackhole());
    EXPECT_FALSE(link.offer(Way::a_to_b, t0 + 1s, 100).drop);
    // Two drops inside the window and one from the manual blackhole; the other direction keeps its
    // own count.
    EXPECT_EQ(link.way(Way::a_to_b).counters().dropped_by(DropReason::blackhole), 3u);
}

TEST(Link, ALossySpellEndsAfterTheFirstPacket) {
    Schedule spell;
    spell.loss_for = 200ms;
    Figures all_lost;
    all_lost.loss = 1;
    Link link(all_lost, all_lost, spell, 1, t0);
    // Before any packet has come there is no end to report.
    EXPECT_FALSE(link.loss_end());
    const Time first = t0 + 5s;  // the spell counts from the first packet, not the start
    EXPECT_EQ(link.offer(Way::a_to_b, first, 100).drop, DropReason::loss);
    EXPECT_EQ(link.loss_end(), first + 200ms);
    // The first packet went from a to b, but the spell it started holds for both directions.
    EXPECT_EQ(link.offer(Way::b_to_a, first + 199ms, 100).drop, DropReason::loss);
    // The end is exclusive, and from then on even figures with 100% loss drop nothing.
    EXPECT_FALSE(link.offer(Way::b_to_a, first + 200ms, 100).drop);
    EXPECT_FALSE(link.offer(Way::a_to_b, first + 1s, 100).drop);
}

}  // namespace
}  // namespace orvik::linkemu
