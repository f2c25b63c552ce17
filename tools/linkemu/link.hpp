#pragma once
// Both directions of an emulated link and what acts on both at once: a blackhole switched by hand,
// a blackhole window after the start, and a lossy spell that ends some time after the first packet.
// No I/O; the forwarder asks it about each packet.

#include <optional>

#include "linkemu/impairment.hpp"

namespace orvik::linkemu {

enum class Way { a_to_b, b_to_a };

struct Schedule {
    std::optional<Duration> blackhole_after;  // from the start; lasts blackhole_for
    Duration blackhole_for{0};
    std::optional<Duration> loss_for;  // loss and bursts end this long after the first packet
};

class Link {
public:
    // Each direction draws from its own generator, seeded from `seed`, so that one direction's
    // verdicts depend on its own packets alone, whatever crosses the other way meanwhile.
    Link(const Figures& a_to_b, const Figures& b_to_a, const Schedule& schedule, std::uint64_t seed,
         Time start);

    Verdict offer(Way way, Time now, std::size_t bytes);

    // Returns whether the blackhole is now on.
    bool toggle_blackhole() { return blackhole_ = !blackhole_; }

    // When the lossy spell ends, once the first packet has started it; nullopt otherwise.
    std::optional<Time> loss_end() const;

    Impairment& way(Way w) { return w == Way::a_to_b ? a_to_b_ : b_to_a_; }
    const Impairment& way(Way w) const { return w == Way::a_to_b ? a_to_b_ : b_to_a_; }

private:
    Impairment a_to_b_;
    Impairment b_to_a_;
    Schedule schedule_;
    Time start_;
    std::optional<Time> first_;
    bool blackhole_ = false;
};

}  // namespace orvik::linkemu
