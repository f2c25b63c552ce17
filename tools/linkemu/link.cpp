/*
 * Joins the two directions under what they share: the schedule, the start time and the time of the
 * first packet. offer turns these into a gate and passes the packet to the Impairment of its way.
 * The blackhole is timed from the start, the loss spell from the first packet.
 */
#include "linkemu/link.hpp"

namespace orvik::linkemu {
namespace {

// splitmix64: two well-separated seeds from one.
std::uint64_t mix(std::uint64_t x) {
    // Each step is reversible, so different inputs give different results and the two ways never
    // get the same seed.
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

Link::Link(const Figures& a_to_b, const Figures& b_to_a, const Schedule& schedule, std::uint64_t seed,
           Time start)
    : a_to_b_(a_to_b, mix(seed)),
      b_to_a_(b_to_a, mix(seed ^ 0x5bd1e995ULL)),
      schedule_(schedule),
      start_(start) {}

std::optional<Time> Link::loss_end() const {
    if (!first_ || !schedule_.loss_for) return std::nullopt;
    return *first_ + *schedule_.loss_for;
}

Verdict Link::offer(Way w, Time now, std::size_t bytes) {
    // Set by the first packet of either way, even one that a blackhole swallows.
    if (!first_) first_ = now;
    auto gate = Impairment::Gate::open;
    if (const auto end = loss_end(); end && now >= *end) gate = Impairment::Gate::lossless;
    if (schedule_.blackhole_after) {
        const auto from = start_ + *schedule_.blackhole_after;
        // The end is exclusive: after 1000 ms for 500 ms closes the gate from 1000 up to, but not
        // at, 1500 ms.
        if (now >= from && now < from + schedule_.blackhole_for) gate = Impairment::Gate::closed;
    }
    // Comes after the loss check, so a closed gate wins over a lossless one.
    if (blackhole_) gate = Impairment::Gate::closed;
    return way(w).offer(now, bytes, gate);
}

}  // namespace orvik::linkemu
