/*
 * Works out a packet's fate by arithmetic alone. The queue is not a list but a point in time,
 * line_free_, from which the bytes still waiting are computed. offer goes through its stages in
 * order and a drop ends it early, so a packet taken by the loss process uses neither queue space
 * nor line time. Loss, jitter and reordering draw from one generator, so an added or removed draw
 * changes the verdicts that follow.
 */
#include "linkemu/impairment.hpp"

#include <algorithm>

namespace orvik::linkemu {
namespace {

// 1500 bytes at 20 Mbit/s take 600'000 ns. The rate must not be 0; offer calls this only above it.
Duration transmission_time(std::size_t bytes, std::uint64_t rate_bps) {
    return Duration(
        static_cast<std::int64_t>(static_cast<double>(bytes) * 8e9 / static_cast<double>(rate_bps)));
}

}  // namespace

std::string_view drop_reason_name(DropReason reason) {
    switch (reason) {
        case DropReason::blackhole:
            return "blackhole";
        case DropReason::loss:
            return "loss";
        case DropReason::burst:
            return "burst";
        case DropReason::queue:
            return "queue";
        case DropReason::io:
            return "io";
    }
    return "unknown";
}

Impairment::Impairment(const Figures& figures, std::uint64_t seed)
    : figures_(figures),
      queue_limit_(figures.queue_bytes ? figures.queue_bytes : default_queue_bytes(figures)),
      rng_(seed) {
    // Outside this case both chances stay 0, and lose takes a leave_bad_ of 0 to mean independent
    // loss.
    if (figures_.burst > 1 && figures_.loss > 0 && figures_.loss < 1) {
        // Long-run share of the lossy state is enter / (enter + leave) = loss; a run lasts 1 / leave.
        leave_bad_ = 1 / figures_.burst;
        // A loss of 0.01 in runs of 4 gives leave_bad_ = 0.25 and enter_bad_ = 0.01 × 0.25 / 0.99,
        // about 0.0025.
        enter_bad_ = std::min(1.0, figures_.loss * leave_bad_ / (1 - figures_.loss));
    }
}

double Impairment::uniform() {
    // The top 53 bits fit a double exactly, so the result stays below 1.
    return static_cast<double>(rng_() >> 11) * 0x1.0p-53;
}

std::optional<DropReason> Impairment::lose() {
    if (figures_.loss <= 0) return std::nullopt;
    if (figures_.loss >= 1) return DropReason::loss;
    if (leave_bad_ == 0) return uniform() < figures_.loss ? std::optional(DropReason::loss) : std::nullopt;
    // The state moves first and then decides this packet. With leave_bad_ at 0.25 a run continues
    // with a chance of 0.75, which makes four packets on average.
    bad_ = bad_ ? uniform() >= leave_bad_ : uniform() < enter_bad_;
    return bad_ ? std::optional(DropReason::burst) : std::nullopt;
}

Verdict Impairment::drop(DropReason reason) {
    ++counters_.dropped[static_cast<std::size_t>(reason)];
    return {reason, {}};
}

Verdict Impairment::offer(Time now, std::size_t bytes, Gate gate) {
    ++counters_.packets_in;
    counters_.bytes_in += bytes;
    if (gate == Gate::closed) return drop(DropReason::blackhole);
    // A lossless gate skips lose altogether, so the chain keeps its state and draws nothing.
    if (gate == Gate::open) {
        if (const auto reason = lose()) return drop(*reason);
    }

    Time sent = now;
    if (figures_.rate_bps > 0) {
        // What still waits in front of the line, this packet included, must fit the queue.
        const Time start = std::max(now, line_free_);
        // Waiting time turned back into bytes: at 20 Mbit/s, 6 ms until the line is free means
        // 15'000 bytes ahead of this packet.
        const auto backlog_time = std::chrono::duration<double>(start - now).count();
        const auto backlog =
            static_cast<std::uint64_t>(backlog_time * static_cast<double>(figures_.rate_bps) / 8);
        if (backlog + bytes > queue_limit_) return drop(DropReason::queue);
        counters_.queue_peak_bytes = std::max(counters_.queue_peak_bytes, backlog + bytes);
        line_free_ = start + transmission_time(bytes, figures_.rate_bps);
        sent = line_free_;
    }

    Duration delay = figures_.delay;
    if (figures_.jitter.count() > 0) {
        // A delay of 30 ms with 5 ms of jitter gives 25 ms up to 35 ms.
        const auto span = static_cast<double>(2 * figures_.jitter.count());
        delay += Duration(static_cast<std::int64_t>(uniform() * span)) - figures_.jitter;
    }
    Time release = sent + std::max(delay, Duration(0));
    if (figures_.reorder > 0 && uniform() < figures_.reorder) {
        // last_release_ is left alone, so the packets behind are not held back to this later time.
        ++counters_.reordered;
        return {std::nullopt, release + figures_.reorder_gap};
    }
    release = std::max(release, last_release_);
    last_release_ = release;
    return {std::nullopt, release};
}

void Impairment::count_io_drop() {
    ++counters_.dropped[static_cast<std::size_t>(DropReason::io)];
}

void Impairment::count_delivered(std::size_t bytes) {
    ++counters_.packets_out;
    counters_.bytes_out += bytes;
}

}  // namespace orvik::linkemu
