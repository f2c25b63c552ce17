/*
 * Checks the model that decides, for each packet offered to one direction of a link, when it is
 * released or why it is dropped. Time is an argument, so thousands of packets over simulated
 * seconds run at once, and a fixed seed makes the random choices repeatable. The model keeps state
 * from packet to packet (queue, random sequence, counters), so the tests offer packets in order of
 * time and start with a new model wherever earlier traffic would matter.
 */
#include "linkemu/impairment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace orvik::linkemu {
namespace {

using namespace std::chrono_literals;

// An hour past the clock's zero, so that Time{} can serve below as a moment before every release.
const Time t0 = Time{} + 1h;

// Throws on text that can't be read, so a typing mistake fails the test and does not quietly run
// it with other figures.
Figures figures(const char* text) {
    auto f = parse_figures(text);
    if (!f) throw std::runtime_error(f.error().text());
    return *f;
}

// Which of `count` packets, one every `gap`, the model drops.
std::vector<bool> drops(Impairment& model, int count, Duration gap = 1ms) {
    // Offering packets moves the model's random sequence on, so two results are only comparable if
    // both models were fresh.
    std::vector<bool> out;
    for (int i = 0; i < count; ++i) out.push_back(model.offer(t0 + i * gap, 1200).drop.has_value());
    return out;
}

TEST(Impairment, TheBottleneckSendsAtItsRate) {
    // 1250 bytes at 10 Mbit/s take exactly one millisecond.
    Impairment model(figures("rate=10mbit,queue=1mb"), 1);
    // All ten arrive together and have to wait for each other: packet i is released once i packets
    // of 1 ms each have been sent.
    for (int i = 1; i <= 10; ++i) {
        const auto v = model.offer(t0, 1250);
        ASSERT_FALSE(v.drop);
        EXPECT_EQ(v.release, t0 + i * 1ms) << "packet " << i;
    }
    // An idle line sends the next packet at once.
    EXPECT_EQ(model.offer(t0 + 1s, 1250).release, t0 + 1s + 1ms);
}

TEST(Impairment, AFullQueueDropsTheTailCountedInBytes) {
    Impairment model(figures("rate=10mbit,queue=5000b"), 1);
    // Four 1250-byte packets fill 5000 bytes; the fifth and later do not fit.
    std::vector<bool> dropped;
    // Tests for the queue reason itself, so a drop for some other cause would not pass as a full
    // queue.
    for (int i = 0; i < 8; ++i) dropped.push_back(model.offer(t0, 1250).drop == DropReason::queue);
    EXPECT_EQ(dropped, (std::vector<bool>{false, false, false, false, true, true, true, true}));
    // Two milliseconds later two have left: two more fit, and a smaller one neither.
    EXPECT_FALSE(model.offer(t0 + 2ms, 1250).drop);
    EXPECT_FALSE(model.offer(t0 + 2ms, 1250).drop);
    // After 2 ms 2500 bytes remain, and the two packets just accepted bring the queue back to
    // 5000, so not even 100 bytes fit.
    EXPECT_EQ(model.offer(t0 + 2ms, 100).drop, DropReason::queue);
    // Four of the first eight and the small one at the end.
    EXPECT_EQ(model.counters().dropped_by(DropReason::queue), 5u);
    // Dropped packets don't count towards the peak, or it would lie above the limit.
    EXPECT_EQ(model.counters().queue_peak_bytes, 5000u);
    // 8 + 3: packets_in counts every packet offered, dropped or not.
    EXPECT_EQ(model.counters().packets_in, 11u);
}

TEST(Impairment, DelayAndJitterStayInBoundsAndKeepTheOrder) {
    struct Case {
        Duration gap;  // between packets
        bool spread;   // far enough apart that each shows its own jitter
    };
    // 1 ms apart is far closer than the jitter's spread: without the order rule many would pass others.
    for (const Case c : {Case{25ms, true}, Case{1ms, false}}) {
        SCOPED_TRACE(c.gap.count());
        Impairment model(figures("delay=50ms,jitter=10ms"), 7);
        Time last{};
        // Starting values beyond the possible range, so the first packet replaces both.
        Duration least = 1h, most{0};
        for (int i = 0; i < 2000; ++i) {
            const Time at = t0 + i * c.gap;
            const auto v = model.offer(at, 1200);
            ASSERT_FALSE(v.drop);
            // Equal release times are allowed; only passing the packet before is not.
            ASSERT_GE(v.release, last) << "packet " << i << " overtook the one before";
            ASSERT_GE(v.release - at, 40ms);
            // Holding a packet back to keep the order can't break this limit, because the one
            // before arrived earlier and was itself released within 60 ms.
            ASSERT_LE(v.release - at, 60ms);
            least = std::min(least, v.release - at);
            most = std::max(most, v.release - at);
            last = v.release;
        }
        // At 25 ms apart the 20 ms between the extremes can't make packets meet, so the jitter
        // shows unaltered. At 1 ms the order rule delays many packets, and the extremes would say
        // little about the jitter.
        if (c.spread) {
            EXPECT_LT(least, 41ms);
            EXPECT_GT(most, 59ms);
        }
    }
}

TEST(Impairment, ReorderedPacketsAreOvertakenTheOthersKeepTheirOrder) {
    Impairment model(figures("delay=20ms,reorder=10%,reorder_gap=5ms"), 3);
    std::vector<std::pair<Time, int>> releases;
    Time in_order_last{};
    for (int i = 0; i < 1000; ++i) {
        const auto v = model.offer(t0 + i * 1ms, 1200);
        ASSERT_FALSE(v.drop);
        const auto held = v.release - (t0 + i * 1ms);
        // A packet is held either for the plain delay or for delay plus reorder_gap, 20 + 5 ms.
        EXPECT_TRUE(held == 20ms || held == 25ms) << held.count();
        // Only packets with the plain delay must keep their order. One held for 25 ms is passed by
        // the next four, sent 1 ms apart, if these are not held as well.
        if (held == 20ms) {
            EXPECT_GE(v.release, in_order_last);
            in_order_last = v.release;
        }
        releases.emplace_back(v.release, i);
    }
    const auto reordered = model.counters().reordered;
    // 100 of 1000 are expected with a standard deviation of about 9.5, so the limits lie some
    // three deviations away.
    EXPECT_GT(reordered, 70u);
    EXPECT_LT(reordered, 130u);
    // Pairs sort by time and then by packet number, so packets released at the same moment don't
    // count as overtaken.
    std::sort(releases.begin(), releases.end());
    int inversions = 0;
    for (std::size_t i = 1; i < releases.size(); ++i)
        inversions += releases[i].second < releases[i - 1].second;
    EXPECT_GT(inversions, 0);
}

TEST(Impairment, RandomLossHitsItsRateAndRepeatsForASeed) {
    constexpr int kPackets = 100'000;
    Impairment first(figures("loss=10%"), 42);
    Impairment again(figures("loss=10%"), 42);
    Impairment other(figures("loss=10%"), 43);
    const auto a = drops(first, kPackets);
    EXPECT_EQ(drops(again, kPackets), a);
    // A different seed must give a different pattern, otherwise the seed would have no effect.
    EXPECT_NE(drops(other, kPackets), a);
    const auto lost = first.counters().dropped_by(DropReason::loss);
    EXPECT_EQ(lost, static_cast<std::uint64_t>(std::count(a.begin(), a.end(), true)));
    // Binomial: 10 000 expected, one standard deviation 95.
    EXPECT_GT(lost, 9'500u);
    EXPECT_LT(lost, 10'500u);
    // Without a burst length the losses are counted as plain loss, so the two reasons stay apart.
    EXPECT_EQ(first.counters().dropped_by(DropReason::burst), 0u);
}

TEST(Impairment, BurstLossComesInRunsOfTheMeanLength) {
    constexpr int kPackets = 400'000;
    Impairment model(figures("loss=5%,burst=4"), 9);
    const auto d = drops(model, kPackets);
    int runs = 0, lost = 0;
    for (int i = 0; i < kPackets; ++i) {
        lost += d[i];
        // Counts a run at its first lost packet: for kept, lost, lost, kept, lost that makes 2
        // runs and 3 losses.
        runs += d[i] && (i == 0 || !d[i - 1]);
    }
    EXPECT_EQ(static_cast<std::uint64_t>(lost), model.counters().dropped_by(DropReason::burst));
    // About 20,000 losses in some 5,000 runs are expected. The many packets are needed because
    // whole runs vary more than single losses do.
    EXPECT_NEAR(static_cast<double>(lost) / kPackets, 0.05, 0.005);
    EXPECT_NEAR(static_cast<double>(lost) / runs, 4.0, 0.3);
}

TEST(Impairment, GatesOverrideTheFigures) {
    struct Case {
        const char* text;
        Impairment::Gate gate;
        std::optional<DropReason> want;
    };
    // The lossless gate switches off both single and burst loss, while the closed one drops
    // packets even with default figures. An empty optional means the packet got through.
    const Case cases[] = {
        {"loss=100%", Impairment::Gate::open, DropReason::loss},
        {"loss=0", Impairment::Gate::open, std::nullopt},
        {"loss=100%", Impairment::Gate::lossless, std::nullopt},
        {"loss=50%,burst=3", Impairment::Gate::lossless, std::nullopt},
        {"", Impairment::Gate::closed, DropReason::blackhole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Impairment model(figures(c.text), 1);
        for (int i = 0; i < 100; ++i) ASSERT_EQ(model.offer(t0 + i * 1ms, 1200, c.gate).drop, c.want) << i;
        EXPECT_EQ(model.counters().packets_in, 100u);
    }
}

}  // namespace
}  // namespace orvik::linkemu
