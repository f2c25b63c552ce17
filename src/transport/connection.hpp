#pragma once
// A connection and its streams as the user holds them: shared or move-only handles over a
// QuicConn. Their operations (defined in endpoint.cpp) hop to the endpoint's strand and complete
// on the caller's executor; every awaitable honours per-operation cancellation.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "transport/node_id.hpp"
#include "transport/types.hpp"

namespace orvik::transport {

template <class T>
using awaitable = boost::asio::awaitable<T>;

namespace detail {
class EndpointCore;
class QuicConn;
struct ConnHandle;
struct HalfRef;
}  // namespace detail

// The sending half of a stream. Move-only. Dropping it before finish() resets the stream with
// code 0, so a peer never takes a cut-off stream for a complete one.
class SendStream {
public:
    SendStream();
    SendStream(SendStream&&) noexcept;
    SendStream& operator=(SendStream&&) noexcept;
    ~SendStream();

    // Completes once every byte is in the stream's send buffer, which holds no more than the
    // peer's flow control lets us send (plus a small slack): a slow reader slows the writer.
    awaitable<Status> write_all(std::span<const std::uint8_t> data);
    // Sends FIN after the written data; completes when the peer has acknowledged all of it.
    awaitable<Status> finish();
    // Abandons the stream (RESET_STREAM with this code); pending writes fail.
    void reset(std::uint64_t code);

    std::int64_t id() const;
    explicit operator bool() const { return static_cast<bool>(ref_); }

private:
    friend class detail::QuicConn;
    std::unique_ptr<detail::HalfRef> ref_;
};

// The receiving half of a stream. Move-only. Dropping it before the end sends STOP_SENDING 0.
class RecvStream {
public:
    RecvStream();
    RecvStream(RecvStream&&) noexcept;
    RecvStream& operator=(RecvStream&&) noexcept;
    ~RecvStream();

    // Some bytes (at least one), or 0 once the peer finished the stream.
    awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer);
    // What read_some would give without waiting: nullopt when nothing is waiting yet or the
    // caller is not on the endpoint's executor. Lets a copy loop gather what has arrived.
    std::optional<Result<std::size_t>> try_read_some(std::span<std::uint8_t> buffer);
    // Fills the whole buffer, or fails if the stream ends first.
    awaitable<Status> read_exact(std::span<std::uint8_t> buffer);
    // Tells the peer to stop sending (STOP_SENDING with this code); pending reads fail.
    void stop(std::uint64_t code);

    std::int64_t id() const;
    explicit operator bool() const { return static_cast<bool>(ref_); }

private:
    friend class detail::QuicConn;
    std::unique_ptr<detail::HalfRef> ref_;
};

struct BiStream {
    SendStream send;
    RecvStream recv;
    std::int64_t id = -1;
};

// A shared handle; the connection lives while any handle or stream does. When the last one is
// dropped the connection is closed with code 0.
class Connection {
public:
    Connection() = default;

    awaitable<Result<BiStream>> open_bi();    // waits while the peer's stream limit is reached
    awaitable<Result<BiStream>> accept_bi();  // the next stream the peer opened
    void close(std::uint64_t code, std::string_view reason);  // the peer sees code and reason
    awaitable<CloseInfo> closed();  // completes once the connection is gone (at once if it is)
    // After closed(): completes once the close has left the process, relayed ones written to
    // their relay too (or that relay's connection is gone).
    awaitable<void> close_sent();
    // Lets the peer open `streams` more bidirectional streams at once and send `bytes` more in
    // total: for a server that starts a connection on tight limits until it trusts the peer.
    void raise_peer_limits(std::uint64_t streams, std::uint64_t bytes);
    bool is_closed() const;
    PathInfo current_path() const;
    const NodeId& remote_node_id() const;
    std::string alpn() const;
    // Counters and congestion state of this connection.
    awaitable<ConnectionStats> stats();

    explicit operator bool() const { return static_cast<bool>(h_); }

private:
    friend class detail::EndpointCore;
    friend class detail::QuicConn;
    explicit Connection(std::shared_ptr<detail::ConnHandle> h) : h_(std::move(h)) {}
    std::shared_ptr<detail::ConnHandle> h_;
};

}  // namespace orvik::transport
