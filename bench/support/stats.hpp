#pragma once
// Figures of repeated runs: medians with their range, percentiles and transfer rates.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orvik::bench {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start);

// NaN when there are no samples, so a missing figure never reads as a real one.
double median(std::vector<double> samples);
// Nearest rank: the smallest sample with at least `p` (0..1) of all samples at or below it.
double percentile(std::vector<double> samples, double p);

struct Range {
    double lo, hi;  // NaN when there are no samples
};
Range range_of(const std::vector<double>& samples);

double mb_per_s(std::uint64_t bytes, double seconds);
// "median MB/s (slowest-fastest)" of transfers of `bytes` that took `seconds` each.
std::string rate_text(std::uint64_t bytes, const std::vector<double>& seconds);

}  // namespace orvik::bench
