/*
 * Reads the system clock as Unix time, with seconds derived from milliseconds.
 */
#include "common/time.hpp"

#include <chrono>

namespace orvik {

std::uint64_t unix_millis_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A negative count would wrap to a huge unsigned value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_seconds_now() {
    return unix_millis_now() / 1000;
}

}  // namespace orvik
