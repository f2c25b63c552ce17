#pragma once
// Datagrams one node may send through the relay: a token bucket refilled at `rate` per second and
// holding at most one second's worth, so a burst passes and a flood is cut to the rate.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace orvik::relay_server {

class PacketBudget {
public:
    using Clock = std::chrono::steady_clock;

    explicit PacketBudget(std::uint64_t rate = 0, Clock::time_point now = {})
        : rate_(rate), tokens_(static_cast<double>(rate)), at_(now) {}

    // Takes one datagram from the budget; false when it is spent.
    bool take(Clock::time_point now) {
        if (now > at_) {
            const double seconds = std::chrono::duration<double>(now - at_).count();
            tokens_ = std::min(static_cast<double>(rate_), tokens_ + seconds * static_cast<double>(rate_));
            at_ = now;
        }
        if (tokens_ < 1.0) return false;
        tokens_ -= 1.0;
        return true;
    }

private:
    std::uint64_t rate_;
    double tokens_;
    Clock::time_point at_;
};

}  // namespace orvik::relay_server
