#include <gtest/gtest.h>

#include "packet_budget.hpp"

namespace orvik::relay_server {
namespace {

using namespace std::chrono_literals;

TEST(RelayPacketBudget, ABurstOfOneSecondPassesThenTheRateDoes) {
    const PacketBudget::Clock::time_point t0{};
    PacketBudget budget(10, t0);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(budget.take(t0)) << i;
    EXPECT_FALSE(budget.take(t0));
    EXPECT_FALSE(budget.take(t0 + 50ms));  // half a datagram earned
    EXPECT_TRUE(budget.take(t0 + 100ms));
    EXPECT_FALSE(budget.take(t0 + 100ms));
    // A long quiet spell earns one second's worth, never more.
    const auto later = t0 + 1h;
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(budget.take(later)) << i;
    EXPECT_FALSE(budget.take(later));
}

}  // namespace
}  // namespace orvik::relay_server
