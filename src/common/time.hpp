#pragma once

#include <cstdint>

namespace orvik {

// Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
std::uint64_t unix_seconds_now();

// Milliseconds since 1970-01-01 UTC; 0 when the clock reads earlier.
std::uint64_t unix_millis_now();

}  // namespace orvik
