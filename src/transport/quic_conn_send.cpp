// Sending: the write pass that packs stream data into packets, GSO batches, pacing, and the queue
// of streams with something to send.

#include <algorithm>
#include <array>
#include <cstring>

#include "transport/quic_conn.hpp"

namespace orvik::transport::detail {
namespace {

// A path across a network: packets of the network's size, paced. Loopback needs neither, and a
// relay's TCP carrier paces itself and takes any size.
bool across_network(const Route& route) {
    if (route.kind == PathInfo::Kind::Direct) return !is_loopback(route.direct);
    return route.kind == PathInfo::Kind::Relay && route.relay_datagrams && !route.relay_loopback;
}

bool wants_pacing(const Route& route) {
    return across_network(route);
}

// Nor does a path shorter than kPacingMinRtt. Before the first sample, the path counts as long.
bool rtt_wants_pacing(ngtcp2_conn* conn) {
    ngtcp2_conn_stat cs{};
    ngtcp2_conn_get_conn_stat(conn, &cs);
    return cs.min_rtt == UINT64_MAX || cs.min_rtt >= ngtcp2_ns(kPacingMinRtt);
}

std::size_t payload_for(const Route& route) {
    return across_network(route) ? kDefaultUdpPayload : kLargeUdpPayload;
}

}  // namespace

void QuicConn::apply_route(Route route) {
    pace_ = wants_pacing(route);
    payload_ = payload_for(route);
    route_.set(std::move(route));
}

void QuicConn::set_route(Route route) {
    if (route == route_.route()) return;
    apply_route(std::move(route));
    schedule_write();
}

void QuicConn::schedule_write() {
    if (write_inline_) {
        write_wanted_ = true;
        return;
    }
    if (write_scheduled_ || conn_ == nullptr || state_ >= State::Closing) return;
    write_scheduled_ = true;
    asio::post(strand_, [self = shared_from_this(), ep = ep_.keep_alive()] {
        self->write_scheduled_ = false;
        self->write_pass();
    });
}

bool QuicConn::flush_batch(const std::uint8_t* data, std::size_t len, std::size_t segment) {
    ++counters_.batches_sent;
    counters_.packets_sent += (len + segment - 1) / segment;
    return ep_.send(route_.route(), data, len, segment);
}

void QuicConn::write_pass() {
    if (conn_ == nullptr || state_ >= State::Closing || in_write_) return;
    if (ep_.tx_blocked()) {
        ep_.wait_tx(shared_from_this());
        return;
    }
    in_write_ = true;
    unsent_credit_ = 0;
    ++counters_.write_passes;
    const std::uint64_t packets_before = counters_.packets_sent;
    // A peer's STOP_SENDING has no callback in this ngtcp2; a stream that can no longer be written
    // shows itself when we try. So writers waiting for credit are tried once after new packets.
    if (rx_since_stop_sending_try_ && pending_writers_ > 0) {
        for (auto& [id, s] : streams_) {
            if (s->write_op.active() && !s->queued && !s->send_done()) {
                s->try_for_stop_sending = true;
                enqueue(*s);
            }
        }
    }
    rx_since_stop_sending_try_ = false;

    // Handshake datagrams stay small whatever the path: ngtcp2 pads every datagram that carries an
    // Initial to the full buffer, and three lost 16 KiB Initials fill the 32 KiB initial window, so
    // the client could not send its Finished until a probe timeout (seconds, after backoff), and
    // the late acknowledgement left an RTT estimate of seconds behind.
    const std::size_t payload = handshake_done_ ? payload_ : std::min(payload_, kDefaultUdpPayload);
    const bool pace = handshake_done_ && pace_ && rtt_wants_pacing(conn_);
    std::uint8_t* const buf = ep_.tx_buffer();
    bool conn_blocked = false;
    bool more = true;
    bool stalled = false;
    for (int burst = 0; burst < kMaxBurstsPerPass && more && !stalled; ++burst) {
        const ngtcp2_tstamp ts = now_ns();
        std::size_t max_pkts = std::min(kMaxGsoSegments, kMaxGsoBytes / payload);
        max_pkts =
            std::max<std::size_t>(1, std::min(max_pkts, ngtcp2_conn_get_send_quantum(conn_) / payload));
        std::size_t off = 0, gso = 0, pkts = 0;
        for (;;) {
            Stream* s = next_stream(conn_blocked);
            std::array<ngtcp2_vec, kMaxStreamPiecesPerWrite> vecs{};
            std::size_t nvec = 0;
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            std::int64_t sid = -1;
            bool fin = false;
            if (s != nullptr) {
                sid = s->id();
                s->try_for_stop_sending = false;
                nvec = s->unsent(vecs.data(), vecs.size());
                std::uint64_t total = 0;
                for (std::size_t i = 0; i < nvec; ++i) total += vecs[i].len;
                if (s->fin_due_with(total)) {
                    flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
                    fin = true;
                }
            }
            ngtcp2_ssize ndatalen = -1;
            const ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(
                conn_, nullptr, nullptr, buf + off, payload, &ndatalen, flags, sid, vecs.data(), nvec, ts);
            if (nwrite < 0) {
                if (nwrite == NGTCP2_ERR_WRITE_MORE) {
                    if (s != nullptr) s->on_sent(static_cast<std::size_t>(ndatalen), fin);
                    continue;
                }
                if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                    if (s->sent() >= s->peer_limit()) {
                        s->on_flow_blocked();
                        dequeue(*s);
                    } else {
                        conn_blocked = true;
                    }
                    continue;
                }
                if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
                    on_write_shut(*s, Error("the peer stopped reading the stream"));
                    continue;
                }
                in_write_ = false;
                close_with_error(static_cast<int>(nwrite), Error(std::string("QUIC write error: ") +
                                                                 ngtcp2_strerror(static_cast<int>(nwrite))));
                return;
            }
            if (s != nullptr && ndatalen >= 0) s->on_sent(static_cast<std::size_t>(ndatalen), fin);
            if (s != nullptr && s->queued && !send_queue_.empty() && send_queue_.front() == s) {
                // Round robin: a stream that filled a packet goes to the back.
                send_queue_.pop_front();
                send_queue_.push_back(s);
            }
            if (nwrite == 0) {
                more = false;
                break;
            }
            const auto n = static_cast<std::size_t>(nwrite);
            if (pkts > 0 && n > gso) {
                // A larger packet cannot join the batch: send the batch, start a new one.
                if (!flush_batch(buf, off, gso)) stalled = true;
                std::memmove(buf, buf + off, n);
                off = pkts = 0;
            }
            if (pkts == 0) gso = n;
            off += n;
            ++pkts;
            if (stalled || pkts >= max_pkts || n < gso) break;
        }
        if (off > 0 && !flush_batch(buf, off, gso)) stalled = true;
        // Pacing starts with the handshake done: before that the RTT is the 333 ms guess, and
        // pacing the first Initial at that rate holds the client's Finished back ~25 ms. A loopback
        // path has no bottleneck queue to spare, so it is not paced at all.
        if (pace) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    }
    in_write_ = false;
    if (counters_.packets_sent == packets_before) ++counters_.empty_write_passes;
    if (stalled) {
        ep_.wait_tx(shared_from_this());
    } else if (more) {
        schedule_write();  // yield to other work, then carry on
    }
    collect_garbage();
    arm_timer();
}

// ---------------------------------------------------------------------------------------------
// The send queue

QuicConn::Stream* QuicConn::next_stream(bool conn_blocked) {
    while (!send_queue_.empty()) {
        Stream* s = send_queue_.front();
        if (has_sendable(*s)) return conn_blocked && !s->try_for_stop_sending ? nullptr : s;
        send_queue_.pop_front();
        s->queued = false;
    }
    return nullptr;
}

bool QuicConn::has_sendable(const Stream& s) {
    return !s.send_done() && (s.try_for_stop_sending || s.wants_send());
}

void QuicConn::enqueue(Stream& s) {
    if (s.queued || !has_sendable(s)) return;
    s.queued = true;
    send_queue_.push_back(&s);
}

void QuicConn::dequeue(Stream& s) {
    if (!s.queued) return;
    s.queued = false;
    send_queue_.erase(std::remove(send_queue_.begin(), send_queue_.end(), &s), send_queue_.end());
}

// ---------------------------------------------------------------------------------------------
// Writers and finishers waiting on a stream

void QuicConn::pump_writer(Stream& s) {
    if (!s.write_op.active()) return;
    if (s.send_error()) {
        --pending_writers_;
        s.wdata = nullptr;
        s.write_op.complete(*s.send_error());
        return;
    }
    const std::uint64_t room = s.room();
    if (s.wlen > 0 && room > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, s.wlen));
        s.append(s.wdata, n);
        s.wdata += n;
        s.wlen -= n;
        enqueue(s);
        schedule_write();
    }
    if (s.wlen == 0) {
        --pending_writers_;
        s.wdata = nullptr;
        s.write_op.complete(ok_status());
    }
}

void QuicConn::check_finish(Stream& s) {
    if (!s.finish_op.active()) return;
    if (s.delivered()) {
        s.finish_op.complete(ok_status());
    } else if (s.send_error()) {
        s.finish_op.complete(*s.send_error());
    }
}

void QuicConn::on_write_shut(Stream& s, Error why) {
    s.shut_send(std::move(why));
    settle_send(s);
}

void QuicConn::settle_send(Stream& s) {
    dequeue(s);
    s.try_for_stop_sending = false;
    pump_writer(s);
    check_finish(s);
}

}  // namespace orvik::transport::detail
