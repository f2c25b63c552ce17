#pragma once
// What one direction of an emulated link does to the packets crossing it, and its text form
// ("rate=20mbit,rtt=60ms,jitter=5ms,loss=1%,burst=4") that the tool, the tests and the benches share.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace orvik::linkemu {

using Duration = std::chrono::nanoseconds;

struct Figures {
    std::uint64_t rate_bps = 0;     // the bottleneck's rate in bit/s; 0: none
    std::uint64_t queue_bytes = 0;  // its drop-tail queue; 0: default_queue_bytes()
    Duration delay{0};              // one-way propagation delay
    Duration jitter{0};             // each packet's delay varies uniformly within ±jitter
    double loss = 0;                // long-run fraction of packets lost
    double burst = 1;               // mean length of a loss run in packets; above 1 the loss comes
                                    // from a Gilbert–Elliott chain, at 1 it is independent per packet
    double reorder = 0;             // fraction of packets held back by reorder_gap, so others overtake
    Duration reorder_gap{std::chrono::milliseconds(10)};

    friend bool operator==(const Figures&, const Figures&) = default;
};

// One bandwidth-delay product of the round trip this direction's delay implies (2 × delay), and
// never below 64 KiB, so that a link without delay still holds a burst.
std::uint64_t default_queue_bytes(const Figures& figures);

// Applies "key=value,..." on top of `base`. Keys:
//   rate         bit/s: a number with kbit, mbit or gbit ("20mbit"), or plain bit/s
//   queue        bytes: a number with b, kb, mb, kib or mib
//   delay        one-way delay; rtt sets it to half the value
//   jitter, reorder_gap   durations with us, ms or s
//   loss, reorder         a fraction ("0.015") or a percentage ("1.5%")
//   burst        mean loss run in packets (>= 1)
// Refuses unknown keys, malformed values and a loss that the burst length cannot produce.
Result<Figures> parse_figures(std::string_view text, const Figures& base = {});

// The same form back, every key written (for log lines and reports).
std::string figures_text(const Figures& figures);

}  // namespace orvik::linkemu
