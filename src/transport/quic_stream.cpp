/*
 * Keeps the books for one stream. On the send side append() moves end_, on_sent() moves sent_, and
 * on_acked() moves acked_ and frees the front of the buffer, with acked_ <= sent_ <= end_ as long
 * as the caller reports truthfully. The FIN advances beside them and becomes Delivered through
 * acknowledgements or a clean close. Received bytes wait in rbuf_ until they are read or
 * discarded.
 */
#include "transport/quic_stream.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "transport/constants.hpp"

namespace orvik::transport::detail {

QuicStream::QuicStream(std::int64_t id, bool local, std::uint64_t peer_limit)
    : id_(id), local_(local), peer_limit_(peer_limit) {}

std::uint64_t QuicStream::send_limit() const {
    // The comparison keeps the unsigned subtraction from wrapping. With 1000 acknowledged and a
    // limit of 5000, room is 4000 before the clamp.
    std::uint64_t room = peer_limit_ > acked_ ? peer_limit_ - acked_ : 0;
    room = std::clamp<std::uint64_t>(room, kStreamSendSlack, kStreamSendBufferMax);
    return acked_ + room;
}

std::uint64_t QuicStream::room() const {
    const std::uint64_t limit = send_limit();
    return limit > end_ ? limit - end_ : 0;
}

void QuicStream::append(const std::uint8_t* data, std::size_t len) {
    sbuf_.append(data, len);
    end_ += len;
}

void QuicStream::request_fin() {
    if (fin_ == Fin::None) fin_ = Fin::Requested;
}

bool QuicStream::wants_send() const {
    if (send_done_) return false;
    // A lone FIN uses no flow-control credit, so it may go even while flow_blocked_ is set.
    if (fin_ == Fin::Requested && sent_ == end_) return true;
    return sent_ < end_ && !flow_blocked_;
}

void QuicStream::on_sent(std::size_t len, bool fin) {
    sent_ += len;
    if (fin && fin_ == Fin::Requested && sent_ == end_) fin_ = len == 0 ? Fin::SentAlone : Fin::SentWithData;
}

void QuicStream::on_acked(std::uint64_t offset, std::uint64_t len) {
    if (len > 0 && offset + len > acked_) {
        // Skips any part already counted: with acked_ at 1000, a report of offset 800 and length
        // 500 frees 300 bytes.
        const std::uint64_t n = offset + len - std::max(offset, acked_);
        sbuf_.pop_front(static_cast<std::size_t>(n));
        acked_ += n;
    }
    // A FIN frame acknowledged ahead of lost data: the stream is delivered only once that data is in.
    if (len == 0 && (fin_ == Fin::SentAlone || fin_ == Fin::SentWithData)) fin_ = Fin::AckedAhead;
    // SentAlone is not enough here, because acknowledged data says nothing about a separate FIN
    // frame. Running after the line above lets an empty stream reach Delivered in one call.
    if (acked_ == end_ && (fin_ == Fin::AckedAhead || fin_ == Fin::SentWithData)) fin_ = Fin::Delivered;
}

void QuicStream::on_peer_limit(std::uint64_t max_data) {
    peer_limit_ = std::max(peer_limit_, max_data);
    flow_blocked_ = false;
}

void QuicStream::shut_send(Error why) {
    send_done_ = true;
    if (!send_error_) send_error_ = std::move(why);
}

void QuicStream::on_received(const std::uint8_t* data, std::size_t len) {
    rbuf_.append(data, len);
}

std::size_t QuicStream::read(std::span<std::uint8_t> out) {
    const std::size_t n = rbuf_.copy_out(out.data(), out.size());
    rbuf_.pop_front(n);
    consumed_ += n;
    return n;
}

std::size_t QuicStream::discard_received() {
    const std::size_t n = rbuf_.size();
    rbuf_.clear();
    consumed_ += n;
    return n;
}

void QuicStream::fail_recv(Error why) {
    if (!recv_error_) recv_error_ = std::move(why);
}

void QuicStream::on_closed(std::optional<std::uint64_t> app_code) {
    closed_ = true;
    // A FIN first sent alone but retransmitted together with data is acknowledged without a report
    // of its own: the clean close is the reliable sign that it arrived.
    if (!app_code && fin_sent()) fin_ = Fin::Delivered;
    const std::string suffix = app_code ? " (code " + std::to_string(*app_code) + ")" : "";
    // Relies on the FIN being settled first: a cleanly delivered stream gets send_done_ without an
    // error.
    if (!send_done_ && !delivered()) shut_send(Error("the stream was closed by the peer" + suffix));
    send_done_ = true;
    if (!fin_received_) fail_recv(Error("the stream was closed by the peer" + suffix));
}

void QuicStream::on_freed() {
    closed_ = true;
    send_done_ = true;
    sbuf_.clear();
}

}  // namespace orvik::transport::detail
