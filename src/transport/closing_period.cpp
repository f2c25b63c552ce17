/*
 * Fixes the end time at construction, then decides repeats on two separate tracks: answer_packet
 * counts packets, repeat_due moves repeat_at_ forward. A zero repeat_at_ silences both.
 */
#include "transport/closing_period.hpp"

#include <algorithm>

#include "transport/constants.hpp"

namespace orvik::transport::detail {
namespace {

ngtcp2_duration ns(std::chrono::milliseconds d) {
    return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

}  // namespace

ClosingPeriod ClosingPeriod::closing(ngtcp2_tstamp now, ngtcp2_duration pto) {
    // A PTO of 100 ms gives 2 s, as 300 ms is shorter; 1 s gives 3 s.
    const ngtcp2_duration length = std::max<ngtcp2_duration>(kLingerPtos * pto, ns(kMinClosingPeriod));
    const ngtcp2_duration gap =
        std::clamp<ngtcp2_duration>(pto, ns(kCloseRepeatMinGap), ns(kCloseRepeatFirstGapMax));
    return ClosingPeriod(now + length, now + gap, gap);
}

ClosingPeriod ClosingPeriod::draining(ngtcp2_tstamp now, ngtcp2_duration pto) {
    return ClosingPeriod(now + kLingerPtos * pto, 0, 0);
}

bool ClosingPeriod::answer_packet() {
    // Ever longer gaps for a peer that keeps sending: its 1st, 2nd, 4th, 8th... packet.
    ++packets_seen_;
    if (repeat_at_ == 0 || answers_ >= kMaxCloseRepeats) return false;
    // Zero just for powers of two: 4 & 3 is 0, 6 & 5 is 4.
    if ((packets_seen_ & (packets_seen_ - 1)) != 0) return false;
    ++answers_;
    return true;
}

bool ClosingPeriod::repeat_due(ngtcp2_tstamp now) {
    if (repeat_at_ == 0 || now < repeat_at_ || over(now)) return false;
    gap_ = std::min<ngtcp2_duration>(gap_ * 2, ns(kCloseRepeatMaxGap));
    // Counted from now, not the missed deadline, so a late timer can't bunch repeats.
    repeat_at_ = now + gap_;
    return true;
}

ngtcp2_tstamp ClosingPeriod::next_wakeup() const {
    return repeat_at_ != 0 && repeat_at_ < end_ ? repeat_at_ : end_;
}

}  // namespace orvik::transport::detail
