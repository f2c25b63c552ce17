/*
 * Reduces repeated timings to a few figures: a middle sample, a nearest-rank percentile, the
 * extremes, and a transfer rate as text. The functions that sort work on their own copy, so the
 * caller's samples keep their order. Without samples the results are NaN or "n/a".
 */
#include "support/stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvik::bench {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> samples) {
    if (samples.empty()) return NAN;
    std::sort(samples.begin(), samples.end());
    // An even count takes the upper of the two middle samples, without averaging: {1, 2, 3, 4}
    // gives 3.
    return samples[samples.size() / 2];
}

double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return NAN;
    std::sort(samples.begin(), samples.end());
    // Five samples at p = 0.5 give ceil(2.5) = 3, which is index 2. A rank of 0 takes the first
    // sample.
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
    return samples[std::min(samples.size() - 1, rank == 0 ? 0 : rank - 1)];
}

Range range_of(const std::vector<double>& samples) {
    if (samples.empty()) return {NAN, NAN};
    const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
    return {*lo, *hi};
}

double mb_per_s(std::uint64_t bytes, double seconds) {
    return static_cast<double>(bytes) / 1e6 / seconds;
}

std::string rate_text(std::uint64_t bytes, const std::vector<double>& seconds) {
    if (seconds.empty()) return "n/a";
    const Range r = range_of(seconds);
    char text[128];
    // The longest time is the slowest rate, so r.hi comes first: 100 MB in 1, 2 and 4 s prints
    // 50.0 MB/s (25-100).
    std::snprintf(text, sizeof text, "%8.1f MB/s (%.0f-%.0f)", mb_per_s(bytes, median(seconds)),
                  mb_per_s(bytes, r.hi), mb_per_s(bytes, r.lo));
    return text;
}

}  // namespace orvik::bench
