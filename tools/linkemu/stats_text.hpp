#pragma once
// The link's counters as the tool prints them: one JSON object for programs, one line for people.

#include <string>

#include "linkemu/link.hpp"

namespace orvik::linkemu {

// {"a_to_b":{"packets_in":..,"bytes_in":..,"packets_out":..,"bytes_out":..,"reordered":..,
//  "queue_peak_bytes":..,"dropped":{"blackhole":..,"loss":..,"burst":..,"queue":..,"io":..}},"b_to_a":{..}}
std::string stats_json(const Link& link);

// "a>b in 120 out 100 dropped loss 12 queue 8; b>a in ..." (reasons without drops left out).
std::string stats_summary(const Link& link);

}  // namespace orvik::linkemu
