/*
 * Turns the public stream, connection and endpoint handles into work on the endpoint's strand.
 * Operations with a result go through on_strand, which supplies a completion handler and a cancel
 * hook for the connection or the core; one-way commands such as reset and close are posted and
 * report nothing back. The lambdas hold shared handles by value, so the objects they work on
 * outlive the caller's handle while the work is queued. An empty stream or connection handle is
 * answered at once with an error or a neutral value. Stream reads and writes have a shortcut for
 * callers already on the strand.
 */
#include "transport/endpoint.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "transport/endpoint_core.hpp"
#include "transport/quic_conn.hpp"
#include "transport/relay/relay_client.hpp"

namespace orvik::transport {

namespace asio = boost::asio;

using detail::on_strand;
using detail::PendingOp;
using detail::ready;

// Only closes by either side show the code: code 7 with reason "bye" from the peer gives "closed
// by peer (code 7: bye)", and without a reason "closed by peer (code 7)".
std::string describe(const CloseInfo& info) {
    auto with_code = [&](const std::string& what) {
        return what + " (code " + std::to_string(info.code) +
               (info.reason.empty() ? "" : ": " + info.reason) + ")";
    };
    switch (info.by) {
        case CloseInfo::By::Local:
            return with_code("closed");
        case CloseInfo::By::Peer:
            return with_code("closed by peer");
        case CloseInfo::By::IdleTimeout:
            return "timed out: " + info.reason;
        case CloseInfo::By::StatelessReset:
            return "reset by peer: " + info.reason;
        case CloseInfo::By::Error:
            break;
    }
    return "failed: " + info.reason;
}

// ---------------------------------------------------------------------------------------------
// Streams

SendStream::SendStream() = default;
SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&&) noexcept = default;
SendStream::~SendStream() = default;

std::int64_t SendStream::id() const {
    // QUIC stream ids start at 0, so -1 cannot be mistaken for a real stream.
    return ref_ ? ref_->id : -1;
}

// The span is captured as a view, so the caller must keep the bytes in place until the awaitable
// completes.
awaitable<Status> SendStream::write_all(std::span<const std::uint8_t> data) {
    if (!ref_) return ready<Status>(Error("no stream"));
    auto handle = ref_->conn;
    const auto id = ref_->id;
    // A caller on the endpoint's strand (the relays) is served at once when there is room.
    if (handle->ep->strand().running_in_this_thread()) {
        // An empty result means the write could not be settled on the spot. The queued path then
        // hands over the whole span again, so try_write must not have taken a part of it in that
        // case.
        if (auto now = handle->conn->try_write(id, data)) return ready<Status>(std::move(*now));
    }
    return on_strand<Status>(
        handle->ep->strand(),
        [handle, id, data](PendingOp<Status>::Handler h, std::shared_ptr<detail::CancelHook> hook) {
            handle->conn->start_write(id, data, std::move(h), std::move(hook));
        });
}

awaitable<Status> SendStream::finish() {
    if (!ref_) return ready<Status>(Error("no stream"));
    auto handle = ref_->conn;
    const auto id = ref_->id;
    return on_strand<Status>(handle->ep->strand(), [handle, id](PendingOp<Status>::Handler h,
                                                                std::shared_ptr<detail::CancelHook> hook) {
        handle->conn->start_finish(id, std::move(h), std::move(hook));
    });
}

void SendStream::reset(std::uint64_t code) {
    if (!ref_) return;
    // The handle and id are copied into the posted task because the SendStream may be gone before
    // it runs. When reset returns, the stream may not have been reset yet.
    boost::asio::post(ref_->conn->ep->strand(),
                      [handle = ref_->conn, id = ref_->id, code] { handle->conn->reset_stream(id, code); });
}

RecvStream::RecvStream() = default;
RecvStream::RecvStream(RecvStream&&) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&&) noexcept = default;
RecvStream::~RecvStream() = default;

std::int64_t RecvStream::id() const {
    return ref_ ? ref_->id : -1;
}

// The buffer is captured as a view and must stay valid until the read completes.
awaitable<Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> buffer) {
    using R = Result<std::size_t>;
    if (!ref_) return ready<R>(Error("no stream"));
    auto handle = ref_->conn;
    const auto id = ref_->id;
    // Buffered bytes go to a caller on the endpoint's strand without a trip through its queue.
    if (handle->ep->strand().running_in_this_thread()) {
        if (auto now = handle->conn->try_read(id, buffer)) return ready<R>(std::move(*now));
    }
    return on_strand<R>(handle->ep->strand(), [handle, id, buffer](PendingOp<R>::Handler h,
                                                                   std::shared_ptr<detail::CancelHook> hook) {
        handle->conn->start_read(id, buffer, std::move(h), std::move(hook));
    });
}

// An empty optional means "not now": either the caller is off the strand or try_read had nothing
// to give. Both call for read_some instead. A missing stream is an error and not an empty
// optional, so a caller does not wait for it.
std::optional<Result<std::size_t>> RecvStream::try_read_some(std::span<std::uint8_t> buffer) {
    if (!ref_) return Result<std::size_t>(Error("no stream"));
    auto& handle = ref_->conn;
    if (!handle->ep->strand().running_in_this_thread()) return std::nullopt;
    return handle->conn->try_read(ref_->id, buffer);
}

awaitable<Status> RecvStream::read_exact(std::span<std::uint8_t> buffer) {
    std::size_t have = 0;
    // With a 10-byte buffer and reads of 4 and 6, have goes 0, 4, 10. The subspan is not empty
    // inside the loop, so a read of 0 can only mean the end of the stream. An empty buffer
    // succeeds without reading.
    while (have < buffer.size()) {
        auto n = co_await read_some(buffer.subspan(have));
        // On failure, or when the stream ends early, the bytes already read stay in the buffer,
        // but apart from the text of the early-end error the caller is not told how many there
        // are.
        if (!n) co_return std::move(n).error();
        if (*n == 0) {
            co_return Error("the stream ended after " + std::to_string(have) + " of " +
                            std::to_string(buffer.size()) + " bytes");
        }
        have += *n;
    }
    co_return ok_status();
}

void RecvStream::stop(std::uint64_t code) {
    if (!ref_) return;
    boost::asio::post(ref_->conn->ep->strand(),
                      [handle = ref_->conn, id = ref_->id, code] { handle->conn->stop_stream(id, code); });
}

// ---------------------------------------------------------------------------------------------
// Connection

awaitable<Result<BiStream>> Connection::open_bi() {
    using R = Result<BiStream>;
    if (!h_) return ready<R>(Error("no connection"));
    auto handle = h_;
    return on_strand<R>(handle->ep->strand(),
                        [handle](PendingOp<R>::Handler h, std::shared_ptr<detail::CancelHook> hook) {
                            // The handle is passed on as well because a stream keeps one itself,
                            // to reach its connection and the strand.
                            handle->conn->start_open_bi(handle, std::move(h), std::move(hook));
                        });
}

awaitable<Result<BiStream>> Connection::accept_bi() {
    using R = Result<BiStream>;
    if (!h_) return ready<R>(Error("no connection"));
    auto handle = h_;
    return on_strand<R>(handle->ep->strand(),
                        [handle](PendingOp<R>::Handler h, std::shared_ptr<detail::CancelHook> hook) {
                            handle->conn->start_accept_bi(handle, std::move(h), std::move(hook));
                        });
}

void Connection::close(std::uint64_t code, std::string_view reason) {
    if (!h_) return;
    // The reason is copied into a string, since the caller's view may no longer be valid when the
    // posted task runs.
    boost::asio::post(h_->ep->strand(), [handle = h_, code, reason = std::string(reason)] {
        handle->conn->close_local(code, reason);
    });
}

void Connection::raise_peer_limits(std::uint64_t streams, std::uint64_t bytes) {
    if (!h_) return;
    boost::asio::post(h_->ep->strand(),
                      [handle = h_, streams, bytes] { handle->conn->raise_peer_limits(streams, bytes); });
}

awaitable<CloseInfo> Connection::closed() {
    // Without a connection this answers at once instead of waiting for a close that cannot come.
    if (!h_) return ready(CloseInfo{CloseInfo::By::Error, 0, "no connection"});
    auto handle = h_;
    return on_strand<CloseInfo>(handle->ep->strand(), [handle](PendingOp<CloseInfo>::Handler h,
                                                               std::shared_ptr<detail::CancelHook> hook) {
        handle->conn->start_closed(std::move(h), std::move(hook));
    });
}

awaitable<ConnectionStats> Connection::stats() {
    if (!h_) return ready(ConnectionStats{});
    auto handle = h_;
    return on_strand<ConnectionStats>(handle->ep->strand(), [handle](PendingOp<ConnectionStats>::Handler h,
                                                                     std::shared_ptr<detail::CancelHook>) {
        // The value is ready as soon as the strand is reached, so there is nothing to cancel and
        // the hook goes unused.
        detail::complete_now<ConnectionStats>(std::move(h), handle->conn->stats(), handle->ep->strand());
    });
}

namespace {

// The endpoint's relays, read on its strand. Not a coroutine: GCC 12 may destroy a capturing
// temporary twice when it lives inside a co_await expression, which here freed the handle early.
awaitable<std::vector<std::shared_ptr<relay::RelayClient>>> relays_of(
    const std::shared_ptr<detail::ConnHandle>& handle) {
    using Relays = std::vector<std::shared_ptr<relay::RelayClient>>;
    // The result holds shared pointers, so the caller can go on using the relay clients after the
    // core has dropped its own references.
    return on_strand<Relays>(
        handle->ep->strand(), [handle](PendingOp<Relays>::Handler h, std::shared_ptr<detail::CancelHook>) {
            detail::complete_now<Relays>(std::move(h), handle->ep->relay_clients(), handle->ep->strand());
        });
}

}  // namespace

awaitable<void> Connection::close_sent() {
    if (!h_) co_return;
    // A copy of the handle keeps the connection and its endpoint alive across the suspensions
    // below.
    const auto handle = h_;
    (void)co_await closed();
    // The order matters: the relays are asked after the connection has closed, so that its closing
    // packet can already be in their queues. Asked earlier, they could report everything written
    // before that packet was handed over. The wait covers every relay of the endpoint and not just
    // the one on the connection's route.
    const auto relays = co_await relays_of(handle);
    for (const auto& relay : relays) co_await relay->wait_written();
}

bool Connection::is_closed() const {
    // An empty handle, such as a moved-from one, counts as closed.
    return !h_ || h_->conn->is_closed();
}

PathInfo Connection::current_path() const {
    return h_ ? h_->conn->path_info() : PathInfo{};
}

const NodeId& Connection::remote_node_id() const {
    // It is static because a reference to it is returned and must outlive the call.
    static const NodeId none{};
    return h_ ? h_->conn->remote_node_id() : none;
}

std::string Connection::alpn() const {
    return h_ ? h_->conn->alpn() : std::string();
}

// ---------------------------------------------------------------------------------------------
// Endpoint

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}

Endpoint::~Endpoint() {
    // close posts a task that owns a reference to the core, so the core lives on after this
    // destructor until close_all has run.
    close();
}

Result<std::shared_ptr<Endpoint>> Endpoint::bind(boost::asio::any_io_executor executor,
                                                 EndpointConfig config) {
    auto core = detail::EndpointCore::create(std::move(executor), std::move(config));
    if (!core) return std::move(core).error();
    // The constructor is private, which rules out make_shared.
    return std::shared_ptr<Endpoint>(new Endpoint(std::move(*core)));
}

awaitable<Result<Connection>> Endpoint::connect(NodeAddr addr, std::string alpn) {
    using R = Result<Connection>;
    // The operation holds the core and not the Endpoint. If the Endpoint is destroyed meanwhile,
    // its destructor posts close_all, which ends the waiting connect with an error.
    auto core = core_;
    return on_strand<R>(
        core->strand(), [core, addr = std::move(addr), alpn = std::move(alpn)](
                            PendingOp<R>::Handler h, std::shared_ptr<detail::CancelHook> hook) mutable {
            core->start_connect(std::move(addr), std::move(alpn), std::move(h), std::move(hook));
        });
}

awaitable<Result<Connection>> Endpoint::accept() {
    using R = Result<Connection>;
    auto core = core_;
    return on_strand<R>(core->strand(),
                        [core](PendingOp<R>::Handler h, std::shared_ptr<detail::CancelHook> hook) {
                            core->start_accept(std::move(h), std::move(hook));
                        });
}

void Endpoint::add_node_addr(const NodeAddr& addr) {
    // The address is copied into the task, and the call returns before the book has changed.
    boost::asio::post(core_->strand(), [core = core_, addr] { core->add_node_addr(addr); });
}

std::vector<boost::asio::ip::udp::endpoint> Endpoint::local_endpoints() const {
    // Needs no hop to the strand, because create fills the list before the core is handed out.
    return core_->local_endpoints();
}

boost::asio::any_io_executor Endpoint::executor() const {
    // This is the strand and not the executor given to bind. A coroutine started on it passes the
    // running_in_this_thread checks and so gets the direct path in write_all and read_some.
    return core_->strand();
}

const NodeId& Endpoint::node_id() const {
    return core_->node_id();
}

void Endpoint::close() {
    // Returns before anything is closed. Repeated calls, including the one from the destructor, do
    // no harm because close_all returns early once closed_ is set.
    boost::asio::post(core_->strand(), [core = core_] { core->close_all(); });
}

awaitable<EndpointStats> Endpoint::stats() {
    auto core = core_;
    return on_strand<EndpointStats>(
        core->strand(), [core](PendingOp<EndpointStats>::Handler h, std::shared_ptr<detail::CancelHook>) {
            detail::complete_now<EndpointStats>(std::move(h), core->stats(), core->strand());
        });
}

}  // namespace orvik::transport
