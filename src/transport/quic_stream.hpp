#pragma once
// The state of one bidirectional stream, as QUIC reports it: offsets sent and acknowledged, the
// peer's flow-control limit, where the FIN stands, what arrived and what the reader took. No I/O
// and no QUIC calls here: the connection feeds events in and acts on what this says.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/error.hpp"
#include "transport/byte_queue.hpp"

namespace orvik::transport::detail {

class QuicStream {
public:
    // Where the FIN stands. A FIN that left in a frame of its own is acknowledged on its own, maybe
    // before the data ahead of it; one that rode with data is acknowledged with that data.
    enum class Fin {
        None,          // no finish asked for
        Requested,     // finish asked; FIN not yet in a packet
        SentWithData,  // FIN left in the frame with the last bytes
        SentAlone,     // FIN left in a frame of its own
        AckedAhead,    // the FIN frame is acknowledged, some data before it is not yet
        Delivered,     // the peer has every byte and the FIN
    };

    QuicStream(std::int64_t id, bool local, std::uint64_t peer_limit);
    QuicStream(const QuicStream&) = delete;
    QuicStream& operator=(const QuicStream&) = delete;

    std::int64_t id() const { return id_; }
    bool local() const { return local_; }

    // --- send side: the buffer holds [acked, end); [sent, end) is not yet handed to QUIC ---
    std::uint64_t acked() const { return acked_; }
    std::uint64_t sent() const { return sent_; }
    std::uint64_t end() const { return end_; }
    std::uint64_t peer_limit() const { return peer_limit_; }
    Fin fin() const { return fin_; }
    bool fin_requested() const { return fin_ != Fin::None; }
    bool fin_sent() const { return fin_ != Fin::None && fin_ != Fin::Requested; }
    bool delivered() const { return fin_ == Fin::Delivered; }
    // Reset, stopped, closed or ended: nothing more goes out.
    bool send_done() const { return send_done_; }
    const std::optional<Error>& send_error() const { return send_error_; }

    // Highest offset writes may fill: the peer's limit, but at least kStreamSendSlack beyond the
    // acknowledged data and never more than kStreamSendBufferMax of it.
    std::uint64_t send_limit() const;
    // Bytes a write may add now.
    std::uint64_t room() const;
    void append(const std::uint8_t* data, std::size_t len);
    void request_fin();
    // Unsent bytes as up to max pieces {base, len}; they stay put until acknowledged.
    template <class Vec>
    std::size_t unsent(Vec* vecs, std::size_t max) const {
        return sbuf_.peek(static_cast<std::size_t>(sent_ - acked_), vecs, max);
    }
    // Whether the FIN goes in the frame that carries the next `len` unsent bytes.
    bool fin_due_with(std::uint64_t len) const { return fin_ == Fin::Requested && sent_ + len == end_; }
    // Something waits to go out and may: unsent bytes within the peer's limit, or the FIN.
    bool wants_send() const;

    // QUIC took `len` bytes, with the FIN when `fin`.
    void on_sent(std::size_t len, bool fin);
    // QUIC's acknowledgement report: [offset, offset + len) is newly acknowledged in order; len 0
    // means a frame that carried the FIN was acknowledged and added nothing in order.
    void on_acked(std::uint64_t offset, std::uint64_t len);
    void on_peer_limit(std::uint64_t max_data);
    // QUIC refused more data: the peer's stream limit is reached.
    void on_flow_blocked() { flow_blocked_ = true; }
    // Nothing more goes out; the first error given is the one writers see.
    void shut_send(Error why);
    // The sent data is forgotten by QUIC (reset, or its state freed).
    void drop_send_data() { sbuf_.clear(); }

    // --- receive side ---
    std::size_t buffered() const { return rbuf_.size(); }
    bool fin_received() const { return fin_received_; }
    const std::optional<Error>& recv_error() const { return recv_error_; }
    // Received bytes handed to the reader or dropped: their credit went back to the peer.
    std::uint64_t consumed() const { return consumed_; }
    // Received bytes that no one reads are consumed at once.
    bool discards_received() const { return recv_error_.has_value() || recv_released_; }

    void on_received(const std::uint8_t* data, std::size_t len);
    // Bytes consumed without being stored: copied straight into the reader's buffer, or dropped.
    void on_consumed(std::size_t len) { consumed_ += len; }
    void on_fin_received() { fin_received_ = true; }
    // Copies buffered bytes into `out` and drops them; returns how many.
    std::size_t read(std::span<std::uint8_t> out);
    // Drops what is buffered (nobody will read it); returns how many bytes.
    std::size_t discard_received();
    // The first error given is the one readers see.
    void fail_recv(Error why);

    // --- end and lifetime ---
    // QUIC is done with the stream: `app_code` when it ended by reset or STOP_SENDING, none when
    // it closed cleanly, which QUIC does only once the peer acknowledged everything we sent.
    void on_closed(std::optional<std::uint64_t> app_code);
    // QUIC's state went with the connection: nothing more goes out or is acknowledged.
    void on_freed();
    bool closed() const { return closed_; }
    void release_half(bool send) { (send ? send_released_ : recv_released_) = true; }
    bool send_released() const { return send_released_; }
    bool recv_released() const { return recv_released_; }
    // Both handles gone and QUIC done with it.
    bool finished_with() const { return closed_ && send_released_ && recv_released_; }

private:
    std::int64_t id_;
    bool local_;
    ByteQueue sbuf_;
    std::uint64_t acked_ = 0, sent_ = 0, end_ = 0;
    std::uint64_t peer_limit_;  // the peer's cumulative MAX_STREAM_DATA
    Fin fin_ = Fin::None;
    bool send_done_ = false;
    bool flow_blocked_ = false;
    std::optional<Error> send_error_;

    ByteQueue rbuf_;
    bool fin_received_ = false;
    std::uint64_t consumed_ = 0;
    std::optional<Error> recv_error_;

    bool closed_ = false, send_released_ = false, recv_released_ = false;
};

}  // namespace orvik::transport::detail
