#pragma once
// One-line descriptions of a connection's path and counters, printed under a bench's table.

#include <string>

#include "transport/types.hpp"

namespace orvik::bench {

// "direct 127.0.0.1:4433", "relay http://...", or "none".
std::string path_text(const transport::PathInfo& path);
// Congestion window, RTT, packets, write passes and timer wake-ups.
std::string stats_text(const transport::ConnectionStats& stats);

}  // namespace orvik::bench
