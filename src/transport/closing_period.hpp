#pragma once
// The time an ended connection is still known, and when it says its CONNECTION_CLOSE again.
// No I/O: the connection passes the time in (ngtcp2's nanoseconds) and sends what is due.
//
// Draining (the peer closed): kLingerPtos PTOs, so the peer's packets still in flight find the
// connection ids known and are dropped quietly rather than answered with a stateless reset.
// Closing (we closed): at least kMinClosingPeriod as well, long enough to repeat our close to a
// peer whose copy was lost, also when it sends nothing we could answer. Our close is repeated in
// answer to the peer's 1st, 2nd, 4th, 8th... packet (at most kMaxCloseRepeats times), and on a
// timer: first after one PTO (within kCloseRepeatMinGap..kCloseRepeatFirstGapMax), each gap then
// doubling up to kCloseRepeatMaxGap, until the period ends.

#include <ngtcp2/ngtcp2.h>

#include <cstdint>

namespace orvik::transport::detail {

class ClosingPeriod {
public:
    // Our close went out at `now`.
    static ClosingPeriod closing(ngtcp2_tstamp now, ngtcp2_duration pto);
    // The peer's close came in at `now`.
    static ClosingPeriod draining(ngtcp2_tstamp now, ngtcp2_duration pto);

    ngtcp2_tstamp end() const { return end_; }
    bool over(ngtcp2_tstamp now) const { return now >= end_; }
    // A packet from the peer arrived: true when our close answers it.
    bool answer_packet();
    // The timer fired at `now`: true when our close is due again unprompted.
    bool repeat_due(ngtcp2_tstamp now);
    // When the timer is to fire next: the next unprompted repeat, or the end.
    ngtcp2_tstamp next_wakeup() const;

private:
    ClosingPeriod(ngtcp2_tstamp end, ngtcp2_tstamp repeat_at, ngtcp2_duration gap)
        : end_(end), repeat_at_(repeat_at), gap_(gap) {}

    ngtcp2_tstamp end_;
    ngtcp2_tstamp repeat_at_;  // next unprompted repeat; 0 = none (draining)
    ngtcp2_duration gap_;
    std::uint64_t packets_seen_ = 0;
    int answers_ = 0;
};

}  // namespace orvik::transport::detail
