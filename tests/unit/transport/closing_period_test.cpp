#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "transport/closing_period.hpp"
#include "transport/constants.hpp"

namespace orvik::transport::detail {
namespace {

constexpr ngtcp2_tstamp kMs = NGTCP2_MILLISECONDS;
constexpr ngtcp2_tstamp kStart = 5'000'000 * kMs;  // the fake clock

struct PeriodCase {
    const char* name;
    bool we_closed;
    ngtcp2_duration pto;
    std::vector<ngtcp2_tstamp> repeats_ms;  // unprompted repeats of our close, from the start
    ngtcp2_tstamp end_ms;
};

// Drives the period as the connection's timer does: wakes when asked, sends what is due.
TEST(ClosingPeriod, RepeatsOurCloseAtDoublingGapsUntilItsEnd) {
    const std::vector<PeriodCase> cases = {
        {"a short PTO: the first gap is the floor, the period the minimum",
         true,
         10 * kMs,
         {25, 75, 175, 375, 775, 1275, 1775},
         2000},
        {"a PTO between the bounds is the first gap", true, 100 * kMs, {100, 300, 700, 1200, 1700}, 2000},
        {"a long PTO: the first gap is capped", true, 400 * kMs, {250, 750, 1250, 1750}, 2000},
        {"three PTOs longer than the minimum period",
         true,
         1000 * kMs,
         {250, 750, 1250, 1750, 2250, 2750},
         3000},
        {"draining: three PTOs, nothing repeated", false, 100 * kMs, {}, 300},
        {"draining with a long PTO", false, 1000 * kMs, {}, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto period =
            c.we_closed ? ClosingPeriod::closing(kStart, c.pto) : ClosingPeriod::draining(kStart, c.pto);
        EXPECT_EQ(period.end(), kStart + c.end_ms * kMs);
        std::vector<ngtcp2_tstamp> repeats;
        ngtcp2_tstamp now = kStart;
        for (int wakeups = 0; wakeups < 100; ++wakeups) {
            const ngtcp2_tstamp next = period.next_wakeup();
            ASSERT_GT(next, now) << "the timer would spin";
            now = next;
            if (period.over(now)) break;
            if (period.repeat_due(now)) repeats.push_back((now - kStart) / kMs);
        }
        EXPECT_EQ(now, period.end());
        EXPECT_EQ(repeats, c.repeats_ms);
        EXPECT_FALSE(period.over(period.end() - 1));
        EXPECT_TRUE(period.over(period.end()));
    }
}

// A late timer: the next gap counts from when it really fired; an early one changes nothing.
TEST(ClosingPeriod, RepeatGapsCountFromTheActualWakeUp) {
    auto period = ClosingPeriod::closing(kStart, 100 * kMs);
    EXPECT_FALSE(period.repeat_due(kStart + 99 * kMs));
    EXPECT_EQ(period.next_wakeup(), kStart + 100 * kMs);
    EXPECT_TRUE(period.repeat_due(kStart + 160 * kMs));
    EXPECT_EQ(period.next_wakeup(), kStart + 360 * kMs);
    EXPECT_FALSE(period.repeat_due(kStart + 160 * kMs));   // the same wake-up twice sends once
    EXPECT_FALSE(period.repeat_due(kStart + 2000 * kMs));  // over: nothing more
}

// Our close answers a peer that keeps sending, ever more rarely and at most kMaxCloseRepeats
// times; the timer's repeats take nothing from that budget.
TEST(ClosingPeriod, AnswersThePeersPacketsAtPowersOfTwo) {
    auto period = ClosingPeriod::closing(kStart, 100 * kMs);
    EXPECT_TRUE(period.repeat_due(kStart + 100 * kMs));
    std::vector<std::uint64_t> answered;
    for (std::uint64_t packet = 1; packet <= 200'000; ++packet) {
        if (period.answer_packet()) answered.push_back(packet);
    }
    std::vector<std::uint64_t> expected;
    for (int i = 0; i < kMaxCloseRepeats; ++i) expected.push_back(std::uint64_t{1} << i);
    EXPECT_EQ(answered, expected);

    auto draining = ClosingPeriod::draining(kStart, 100 * kMs);
    for (int packet = 0; packet < 8; ++packet) EXPECT_FALSE(draining.answer_packet());
}

}  // namespace
}  // namespace orvik::transport::detail
