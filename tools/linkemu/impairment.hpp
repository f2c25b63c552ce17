#pragma once
// One direction of an emulated link, without I/O: a packet's size and arrival time in, the time it
// leaves the far end or the reason it was dropped. Same figures, seed and packet sequence give the
// same verdicts.
//
// The packet first meets the loss process (independent, or a Gilbert–Elliott chain for bursts), then
// the bottleneck: a drop-tail queue in bytes in front of a line that sends at the rate, then the
// delay line (delay ± jitter). Jitter never reorders: a packet leaves no earlier than the one before
// it. Only a packet picked for reordering is held reorder_gap longer and lets later ones pass.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>

#include "linkemu/figures.hpp"

namespace orvik::linkemu {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

// io: the forwarder could not hand a released packet on (counted by it, not by the model).
enum class DropReason { blackhole, loss, burst, queue, io };
inline constexpr std::size_t kDropReasons = 5;
std::string_view drop_reason_name(DropReason reason);

struct Counters {
    std::uint64_t packets_in = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t packets_out = 0;  // handed on at the far end
    std::uint64_t bytes_out = 0;
    std::uint64_t reordered = 0;
    std::uint64_t queue_peak_bytes = 0;  // the fullest the bottleneck's queue was
    std::array<std::uint64_t, kDropReasons> dropped{};

    std::uint64_t dropped_by(DropReason reason) const { return dropped[static_cast<std::size_t>(reason)]; }
};

struct Verdict {
    std::optional<DropReason> drop;  // set: the packet is gone
    Time release{};                  // otherwise when it leaves the far end
};

class Impairment {
public:
    Impairment(const Figures& figures, std::uint64_t seed);

    // What the link as a whole lets through at the moment: everything the figures allow, the same
    // without their loss (a lossy spell ended), or nothing (a blackhole).
    enum class Gate { open, lossless, closed };

    Verdict offer(Time now, std::size_t bytes, Gate gate = Gate::open);

    // The forwarder's side: a released packet handed on, or one it could not hand on.
    void count_delivered(std::size_t bytes);
    void count_io_drop();

    const Counters& counters() const { return counters_; }
    const Figures& figures() const { return figures_; }

private:
    std::optional<DropReason> lose();
    Verdict drop(DropReason reason);
    double uniform();  // [0, 1)

    Figures figures_;
    std::uint64_t queue_limit_;
    // Gilbert–Elliott: the chance to enter the lossy state from the good one, and to leave it.
    double enter_bad_ = 0;
    double leave_bad_ = 0;
    bool bad_ = false;
    std::mt19937_64 rng_;
    Time line_free_{};     // when the bottleneck has sent everything it accepted
    Time last_release_{};  // packets that keep their order leave no earlier than this
    Counters counters_;
};

}  // namespace orvik::linkemu
