// How a connection ends: closes we send, closes we receive, the linger period after both, and
// freeing its state. The lifecycle table in quic_conn.hpp says which verb runs when.

#include <gnutls/gnutls.h>

#include <algorithm>
#include <exception>

#include "transport/quic_conn.hpp"

namespace orvik::transport::detail {
namespace {

// Every way a connection ends leads to enter_ended, which keeps the first CloseInfo and answers
// whoever is waiting. Closes we start write their packet first, then end the connection, then arm
// the closing timer. A peer's close arrives through handle_read_error and leads to draining, while
// a stateless reset or a dropped connection is retired at once. release frees the ngtcp2 and TLS
// objects and can run again without freeing them twice; shutdown_now drops the waiters unanswered
// before calling it.
std::string hex_code(std::uint64_t v) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Each turn puts the lowest four bits in front: 0x1a3 grows as 3, a3, 1a3. Testing at the end
    // makes zero come out as 0x0 rather than a bare prefix.
    do {
        out.insert(out.begin(), digits[v & 15]);
        v >>= 4;
    } while (v != 0);
    return "0x" + out;
}

std::string alert_text(unsigned alert, bool server, const std::string& alpn) {
    if (alert == kAlertNoApplicationProtocol) {
        return server ? "peer offered no ALPN we accept" : "peer does not speak ALPN " + alpn;
    }
    // The listed alerts are reported as a refusal of our key; 47 is not among them and gets the
    // general text.
    switch (alert) {
        case 42:
        case 43:
        case 44:
        case 45:
        case 46:
        case 48:
        case 49:
        case 116:
            return "peer refused our key (TLS alert " + std::to_string(alert) + ")";
        default:
            return "peer refused the TLS handshake (alert " + std::to_string(alert) + ")";
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The peer's close and other read errors

void QuicConn::handle_read_error(int rv) {
    switch (rv) {
        case NGTCP2_ERR_DRAINING:
            if (stateless_reset_) {
                enter_ended(
                    State::Closed,
                    CloseInfo{CloseInfo::By::StatelessReset, 0, "the peer no longer knows this connection"},
                    false);
                ep_.retire(*this);
                return;
            }
            // No packet is sent on this path: an endpoint that has received a close only waits out
            // the draining period.
            enter_ended(State::Draining, peer_close_info(), false);
            start_draining_period();
            return;
        case NGTCP2_ERR_DROP_CONN:
        case NGTCP2_ERR_RETRY:
            enter_ended(State::Closed, CloseInfo{CloseInfo::By::Error, 0, "connection dropped by QUIC"},
                        false);
            ep_.retire(*this);
            return;
        case NGTCP2_ERR_CRYPTO: {
            // The alert from ngtcp2 goes to the peer, while the local reason prefers
            // handshake_error_, if one was stored, over the bare alert number.
            const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
            close_with_alert(alert, handshake_error_.value_or(
                                        Error("TLS handshake failed (alert " + std::to_string(alert) + ")")));
            return;
        }
        default:
            close_with_error(rv, Error(std::string("QUIC protocol error: ") + ngtcp2_strerror(rv)));
    }
}

CloseInfo QuicConn::peer_close_info() {
    ngtcp2_connection_close_error cc{};
    ngtcp2_conn_get_connection_close_error(conn_, &cc);
    // The reason is copied out of ngtcp2's memory, and a null pointer gives an empty string.
    std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
    switch (cc.type) {
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
            return CloseInfo{CloseInfo::By::Peer, cc.error_code, std::move(reason)};
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
            // A transport close without an error counts as an ordinary close by the peer, with
            // code 0, and not as a failure.
            if (cc.error_code == NGTCP2_NO_ERROR) return CloseInfo{CloseInfo::By::Peer, 0, std::move(reason)};
            // TLS alerts travel in the low byte of a crypto error code: 0x12a masks to 0x100, and
            // its low byte 0x2a is alert 42.
            if ((cc.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
                const auto alert = static_cast<unsigned>(cc.error_code & 0xff);
                return CloseInfo{CloseInfo::By::Error, cc.error_code, alert_text(alert, server_, alpn_)};
            }
            return CloseInfo{CloseInfo::By::Error, cc.error_code,
                             "peer closed the connection with transport error " + hex_code(cc.error_code) +
                                 (reason.empty() ? "" : ": " + reason)};
        default:
            return CloseInfo{CloseInfo::By::Error, 0, "peer ended the connection"};
    }
}

// ---------------------------------------------------------------------------------------------
// Ending: once per connection, whatever the way

void QuicConn::enter_ended(State next, CloseInfo info, bool retryable) {
    // A later call can only move the state on to Closed. The first CloseInfo stands, and no waiter
    // is answered twice.
    if (close_info_) {
        if (next == State::Closed) state_ = State::Closed;
        return;
    }
    const bool was_handshaking = !handshake_done_;
    state_ = next;
    close_info_ = info;
    // The release store comes after close_info_ is set, so a thread that sees the flag through an
    // acquire load also sees the writes made before it.
    closed_flag_.store(true, std::memory_order_release);
    // Only a connection that never finished its handshake gets a failure_. An idle timeout counts
    // as retryable even when the caller passed false, and both cases share the same text.
    if (was_handshaking) {
        failure_ = info.by == CloseInfo::By::IdleTimeout || retryable
                       ? Error("no answer from the peer")
                       : Error(info.kind, info.reason.empty() ? describe(info) : info.reason);
        failure_retryable_ = retryable || info.by == CloseInfo::By::IdleTimeout;
    }
    // conn_error describes close_info_, so it has to be called after that is set.
    const Error err = conn_error();
    // The queue holds bare pointers, so each stream's flag is cleared along with it; a flag left
    // set would make enqueue skip the stream.
    for (auto* s : send_queue_) s->queued = false;
    send_queue_.clear();
    for (auto& [id, sp] : streams_) {
        Stream& s = *sp;
        // Sending is shut before the writer is answered, so that code run by the completion finds
        // the stream already failed.
        s.shut_send(err);
        if (s.write_op.active()) {
            --pending_writers_;
            s.wdata = nullptr;
            s.write_op.complete(err);
        }
        // A finish whose data was all delivered still succeeds, although the connection has ended.
        if (s.finish_op.active()) s.finish_op.complete(s.delivered() ? Status(ok_status()) : Status(err));
        // A read ends as usual if FIN had arrived, and with the connection's error otherwise.
        if (s.read_op.active() && s.buffered() == 0) {
            if (s.fin_received()) {
                complete_read(s);
            } else {
                fail_read(s, err);
            }
        }
    }
    open_waiters_.complete_all([&] { return Result<BiStream>(err); });
    accept_waiters_.complete_all([&] { return Result<BiStream>(err); });
    closed_waiters_.complete_all([&] { return info; });
    ep_.on_ended(*this);
}

Error QuicConn::conn_error() const {
    return Error("connection " + (close_info_ ? describe(*close_info_) : std::string("closed")));
}

// ---------------------------------------------------------------------------------------------
// Closes we send

void QuicConn::close_local(std::uint64_t code, const std::string& reason) {
    // This test relies on the order of State: Closing and everything after it count as ended, so a
    // second close sends nothing.
    if (state_ >= State::Closing || conn_ == nullptr) return;
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_application_error(
        &cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    // This also fills close_packet_, which the closing period repeats, so it has to come before
    // that period starts.
    send_close_packet(cc);
    enter_ended(State::Closing, CloseInfo{CloseInfo::By::Local, code, reason}, false);
    start_closing_period();
}

void QuicConn::close_with_alert(std::uint8_t alert, Error why) {
    if (state_ >= State::Closing || conn_ == nullptr) return;
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
    send_close_packet(cc);
    // The recorded code joins the alert to the crypto error base, so alert 42 becomes 0x12a. The
    // error's kind is kept too, since enter_ended rebuilds a handshake failure from it.
    enter_ended(State::Closing,
                CloseInfo{CloseInfo::By::Error, NGTCP2_CRYPTO_ERROR | alert, why.text(), why.kind()}, false);
    start_closing_period();
}

void QuicConn::close_with_error(int liberr, Error why) {
    if (state_ >= State::Closing || conn_ == nullptr) return;
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    // ngtcp2 translates its library error into a QUIC error code here, and the CloseInfo below
    // records that code instead of liberr.
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
    send_close_packet(cc);
    enter_ended(State::Closing, CloseInfo{CloseInfo::By::Error, cc.error_code, why.text()}, false);
    start_closing_period();
}

void QuicConn::release_handle() {
    if (!is_closed()) close_local(0, "connection dropped");
}

// Skips the closing period: the state goes directly to Closed and the packet is not repeated. With
// no conn_ there is nothing to send, but the waiters are still answered.
void QuicConn::abandon() {
    if (conn_ != nullptr && state_ < State::Closing) {
        // A word to the peer so it frees its half of the handshake at once.
        static const std::string reason = "connect cancelled";
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_default(&cc);
        ngtcp2_connection_close_error_set_application_error(
            &cc, 0, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
        send_close_packet(cc);
    }
    enter_ended(State::Closed, CloseInfo{CloseInfo::By::Local, 0, "connect cancelled"}, false);
    retire_later();
}

// The posted task holds both the connection and the endpoint, so neither can disappear before
// retire runs.
void QuicConn::retire_later() {
    // We may be deep inside one of our own calls (see the lifecycle table): free nothing here.
    asio::post(strand_, [self = shared_from_this(), ep = ep_.keep_alive()] { ep->retire(*self); });
}

void QuicConn::send_close_packet(const ngtcp2_connection_close_error& cc) {
    std::uint8_t* buf = ep_.tx_buffer();
    const std::size_t cap = std::max<std::size_t>(payload_, NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, nullptr, nullptr, buf, cap, &cc, now_ns());
    // When nothing could be written, close_packet_ stays empty and send_close_again does nothing.
    if (n <= 0) return;
    // The packet is copied because the transmit buffer belongs to the endpoint and gets reused.
    // Passing the full size as the segment size sends it as one datagram.
    close_packet_.assign(buf, buf + n);
    ep_.send(route_.route(), close_packet_.data(), close_packet_.size(), close_packet_.size());
}

void QuicConn::repeat_close_packet() {
    // closing_ is empty until a period starts; after that, answer_packet decides whether another
    // copy goes out.
    if (closing_ && closing_->answer_packet()) send_close_again();
}

void QuicConn::send_close_again() {
    if (close_packet_.empty()) return;
    ep_.send(route_.route(), close_packet_.data(), close_packet_.size(), close_packet_.size());
}

// ---------------------------------------------------------------------------------------------
// Lingering

// How long each kind of ending lingers, and when our close is said again: closing_period.hpp.
void QuicConn::start_closing_period() {
    // The probe timeout is read from conn_, so the period must be set up before release deletes
    // it.
    closing_ = ClosingPeriod::closing(now_ns(), ngtcp2_conn_get_pto(conn_));
    arm_timer_at(closing_->next_wakeup());
}

void QuicConn::start_draining_period() {
    closing_ = ClosingPeriod::draining(now_ns(), ngtcp2_conn_get_pto(conn_));
    arm_timer_at(closing_->next_wakeup());
}

// ---------------------------------------------------------------------------------------------
// Freeing

void QuicConn::release() {
    state_ = State::Closed;
    closed_flag_.store(true, std::memory_order_release);
    // Cancelling cannot recall a handler that is already queued; the raised generation marks such
    // a handler as out of date.
    ++timer_gen_;
    timer_armed_ = false;
    try {
        timer_.cancel();
    } catch (const std::exception&) {
        // Nothing to cancel on a broken timer service.
    }
    for (auto* s : send_queue_) s->queued = false;
    send_queue_.clear();
    for (auto& [id, s] : streams_) s->on_freed();
    if (conn_ != nullptr) {
        ngtcp2_conn_del(conn_);
        // Clearing the pointer keeps a second release from deleting it again, and makes the close
        // and write functions return early.
        conn_ = nullptr;
    }
    if (tls_ != nullptr) {
        gnutls_deinit(tls_);
        tls_ = nullptr;
    }
    // Streams not yet finished with stay in the map after the connection's own objects are gone.
    std::erase_if(streams_, [](const auto& entry) { return entry.second->finished_with(); });
}

void QuicConn::shutdown_now() {
    open_waiters_.abandon_all();
    accept_waiters_.abandon_all();
    closed_waiters_.abandon_all();
    for (auto& [id, s] : streams_) {
        s->write_op.abandon();
        s->finish_op.abandon();
        s->read_op.abandon();
    }
    // Abandoned writes skip the usual decrement, so the count is reset in one go.
    pending_writers_ = 0;
    closed_flag_.store(true, std::memory_order_release);
    release();
}

}  // namespace orvik::transport::detail
