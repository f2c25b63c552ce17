#pragma once
// One QUIC connection: the only place that drives ngtcp2 for it. Everything here runs on the
// endpoint's strand, except the few accessors marked "any thread".
//
// Sources by concern: quic_conn.cpp (setup, packets in, timer), quic_conn_send.cpp (write pass,
// batching, pacing, the send queue), quic_conn_streams.cpp (handle operations on streams),
// quic_conn_close.cpp (ending and teardown), quic_conn_callbacks.cpp (ngtcp2's callbacks).
// Per-stream state is a QuicStream (quic_stream.hpp).
//
// Lifecycle: Handshaking -> Established -> Closing (our CONNECTION_CLOSE went out) or Draining
// (the peer's came in) -> Closed (forgotten by the endpoint). Every ending goes through
// enter_ended(), which acts on the first call only: pending operations fail, waiters hear the
// CloseInfo, the owner's on_ended runs (ConnOwner, conn_owner.hpp; the endpoint is the owner).
//
//   verb              when it runs                                   afterwards
//   close_local       a handle's close(), the last handle dropped,   Closing: CONNECTION_CLOSE with
//                     the endpoint refusing or closing it            the application code, then
//                                                                    the closing period
//   close_with_alert  TLS failure, wrong ALPN or key                 Closing, as above
//   close_with_error  ngtcp2 reports a protocol or write error       Closing, as above
//   (peer's close)    NGTCP2_ERR_DRAINING on a packet                Draining, the draining period
//   abandon           the owner's dial failing: one cancelled        Closed at once, one close packet
//                     or failed before its handshake                 and no lingering; retire posted
//   retire            ConnOwner::retire: a linger period over,       ids unrouted, release()
//                     idle or handshake timeout, stateless reset,
//                     ngtcp2 dropped it, the endpoint closing
//   release           retire and the destructor                      ngtcp2 and TLS freed; idempotent
//   shutdown_now      the io_context is being destroyed              operations dropped, release()
//
// Teardown is re-entrant: enter_ended -> ConnOwner::on_ended -> a failed dial -> abandon can run
// inside this connection's own calls (close_local, handle_read_error), which go on using ngtcp2
// after enter_ended. So abandon() never frees anything on the spot: it posts its retire to the
// strand, and the chain is safe whether or not the endpoint clears its `attempt` first.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "transport/async_op.hpp"
#include "transport/byte_queue.hpp"
#include "transport/cid.hpp"
#include "transport/closing_period.hpp"
#include "transport/conn_owner.hpp"
#include "transport/connection.hpp"
#include "transport/path_route.hpp"
#include "transport/quic_stream.hpp"
#include "transport/tls_rpk.hpp"

namespace orvik::transport::detail {

class QuicConn;

// What the user's Connection copies share. Dropping the last one closes the connection.
struct ConnHandle {
    std::shared_ptr<ConnOwner> ep;
    std::shared_ptr<QuicConn> conn;
    ~ConnHandle();
};

// One half of a stream as held by a SendStream or RecvStream.
struct HalfRef {
    std::shared_ptr<ConnHandle> conn;
    std::int64_t id = -1;
    bool send = false;
    ~HalfRef();
};

template <class T>
class WaiterList {
public:
    struct Entry {
        std::uint64_t id;
        PendingOp<T> op;
        std::shared_ptr<ConnHandle> handle;  // for waiters that produce streams
    };
    bool empty() const { return entries_.empty(); }
    Entry& add(typename PendingOp<T>::Handler handler, std::shared_ptr<CancelHook> hook, const Strand& strand,
               std::shared_ptr<ConnHandle> handle = nullptr) {
        entries_.push_back(Entry{++next_id_, {}, std::move(handle)});
        entries_.back().op.arm(std::move(handler), std::move(hook), strand);
        return entries_.back();
    }
    Entry& front() { return entries_.front(); }
    void pop_front() { entries_.pop_front(); }
    // Completes and removes the waiter with this id, if it is still there.
    void cancel(std::uint64_t id, T value) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->id == id) {
                it->op.complete(std::move(value));
                entries_.erase(it);
                return;
            }
        }
    }
    void abandon_all() {
        auto entries = std::move(entries_);
        entries_.clear();
        for (auto& e : entries) e.op.abandon();
    }
    template <class F>
    void complete_all(F make_value) {
        auto entries = std::move(entries_);
        entries_.clear();
        for (auto& e : entries) e.op.complete(make_value());
    }

private:
    std::list<Entry> entries_;
    std::uint64_t next_id_ = 0;
};

class QuicConn final : public TlsPeer, public std::enable_shared_from_this<QuicConn> {
public:
    enum class State { Handshaking, Established, Closing, Draining, Closed };

    struct ClientSetup {
        NodeId expected_peer;
        std::string alpn;
        std::uint64_t connect_id = 0;  // the connect() call this attempt serves
    };
    static Result<std::shared_ptr<QuicConn>> make_client(ConnOwner& ep, const ClientSetup& setup,
                                                         Route route);
    // A client that came back after our Retry: its first destination id (from the token) and
    // the token that proved its address.
    struct RetryProof {
        ngtcp2_cid original_dcid;
        ngtcp2_vec token;
    };
    static Result<std::shared_ptr<QuicConn>> make_server(ConnOwner& ep, const ngtcp2_pkt_hd& hd, Route route,
                                                         const RetryProof* retry = nullptr);
    ~QuicConn() override;
    QuicConn(const QuicConn&) = delete;
    QuicConn& operator=(const QuicConn&) = delete;

    // --- driven by the endpoint (strand) ---
    void on_datagram(const std::uint8_t* data, std::size_t len, ngtcp2_tstamp ts);
    // Packs and sends what ngtcp2 has to send, then re-arms the timer.
    void write_pass();
    void schedule_write();
    // Application close: CONNECTION_CLOSE with code and reason, then the closing period.
    void close_local(std::uint64_t code, const std::string& reason);
    // Drops the connection without a word (a cancelled dial) and leaves the endpoint's tables.
    void abandon();
    // Frees ngtcp2 and TLS state; called by the endpoint when it forgets the connection.
    void release();
    // The io_context is being destroyed: drop every pending operation unanswered and free
    // everything, so no reference cycle through a waiting handler outlives it.
    void shutdown_now();
    // After a batch of datagrams: completes reads that got data in it (one completion per batch,
    // not per packet).
    void finish_receive();

    State state() const { return state_; }
    ConnectionStats stats() const;
    bool is_server() const { return server_; }
    bool handshake_done() const { return handshake_done_; }
    // A packet for this connection arrived: the peer's process knows it.
    bool heard_from_peer() const { return counters_.packets_received != 0; }
    std::uint64_t connect_id() const { return connect_id_; }
    const std::optional<Error>& failure() const { return failure_; }
    bool failure_retryable() const { return failure_retryable_; }
    bool ended_by_stateless_reset() const {
        return close_info_ && close_info_->by == CloseInfo::By::StatelessReset;
    }
    const std::optional<CloseInfo>& close_info() const { return close_info_; }
    const std::vector<CidKey>& cids() const { return cids_; }
    const Route& route() const { return route_.route(); }
    // Moves the connection to another path underneath QUIC; what is in flight is retransmitted there.
    void set_route(Route route);
    // The node this connection is with, as far as known yet.
    std::optional<NodeId> peer() const;

    // --- handle operations (strand) ---
    using StreamHandler = PendingOp<Result<BiStream>>::Handler;
    void start_open_bi(std::shared_ptr<ConnHandle> handle, StreamHandler handler,
                       std::shared_ptr<CancelHook> hook);
    void start_accept_bi(std::shared_ptr<ConnHandle> handle, StreamHandler handler,
                         std::shared_ptr<CancelHook> hook);
    void start_closed(PendingOp<CloseInfo>::Handler handler, std::shared_ptr<CancelHook> hook);
    void start_write(std::int64_t id, std::span<const std::uint8_t> data, PendingOp<Status>::Handler handler,
                     std::shared_ptr<CancelHook> hook);
    void start_finish(std::int64_t id, PendingOp<Status>::Handler handler, std::shared_ptr<CancelHook> hook);
    void start_read(std::int64_t id, std::span<std::uint8_t> buffer,
                    PendingOp<Result<std::size_t>>::Handler handler, std::shared_ptr<CancelHook> hook);
    // For a caller already on the strand: the outcome when the read or write can be done at once
    // (bytes buffered, an end or error known; room within the send limit), nullopt when it would
    // have to wait, which start_read / start_write then do. No trip through the strand's queue.
    std::optional<Result<std::size_t>> try_read(std::int64_t id, std::span<std::uint8_t> buffer);
    std::optional<Status> try_write(std::int64_t id, std::span<const std::uint8_t> data);
    void reset_stream(std::int64_t id, std::uint64_t code);
    void stop_stream(std::int64_t id, std::uint64_t code);
    void release_half(std::int64_t id, bool send);
    void release_handle();
    void raise_peer_limits(std::uint64_t streams, std::uint64_t bytes);

    // --- any thread ---
    bool is_closed() const { return closed_flag_.load(std::memory_order_acquire); }
    PathInfo path_info() const { return route_.info(); }
    // Fixed once the handshake is complete, before any handle exists.
    const NodeId& remote_node_id() const { return remote_id_; }
    const std::string& alpn() const { return alpn_; }

    // TlsPeer
    ngtcp2_conn* tls_ngtcp2_conn() override { return conn_; }
    bool tls_accept_peer_key(const NodeId& key) override;
    void tls_peer_key_unusable(std::string why) override;

private:
    // A stream and what its handles wait on: the pending write, finish and read, and its place in
    // the send queue.
    struct Stream final : QuicStream {
        using QuicStream::QuicStream;
        bool queued = false;
        // Tried once although it cannot send: a peer's STOP_SENDING shows only when we write.
        bool try_for_stop_sending = false;
        PendingOp<Status> write_op;
        const std::uint8_t* wdata = nullptr;
        std::size_t wlen = 0;
        PendingOp<Status> finish_op;
        PendingOp<Result<std::size_t>> read_op;
        std::uint8_t* rdata = nullptr;
        std::size_t rlen = 0;
        std::size_t rfilled = 0;  // bytes already copied into the pending read's buffer
        bool read_ready = false;  // completes when the current batch of packets is processed
    };

    QuicConn(ConnOwner& ep, bool server, Route route);

    // ngtcp2 callbacks
    static int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                                   const std::uint8_t* data, std::size_t len, void* user, void* stream_user);
    static int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* user);
    static int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                               void* user, void* stream_user);
    static int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size, std::uint64_t code,
                               void* user, void* stream_user);
    static int cb_acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                           std::uint64_t len, void* user, void* stream_user);
    static int cb_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t max_streams, void* user);
    static int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t max_data, void* user,
                                         void* stream_user);
    static int cb_handshake_completed(ngtcp2_conn*, void* user);
    static int cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user);
    static int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                        std::size_t cidlen, void* user);
    static int cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
    static void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
    static const ngtcp2_callbacks& callbacks(bool server);

    // Setup, packets in, timer (quic_conn.cpp).
    void on_handshake_completed();
    void handle_expiry();
    void arm_timer();
    void arm_timer_at(ngtcp2_tstamp when);
    void on_timer();

    // Ending (quic_conn_close.cpp).
    void handle_read_error(int rv);
    void close_with_error(int liberr, Error why);
    void close_with_alert(std::uint8_t alert, Error why);
    void send_close_packet(const ngtcp2_connection_close_error& cc);
    void repeat_close_packet();
    void enter_ended(State next, CloseInfo info, bool retryable);
    CloseInfo peer_close_info();
    // How long an ended connection stays before it is forgotten (closing_period.hpp).
    void start_closing_period();
    void start_draining_period();
    void send_close_again();
    void retire_later();
    Error conn_error() const;

    // Sending (quic_conn_send.cpp).
    void apply_route(Route route);
    bool flush_batch(const std::uint8_t* data, std::size_t len, std::size_t segment);
    void enqueue(Stream& s);
    void dequeue(Stream& s);
    Stream* next_stream(bool conn_blocked);
    static bool has_sendable(const Stream& s);
    void pump_writer(Stream& s);
    void check_finish(Stream& s);
    void on_write_shut(Stream& s, Error why);
    // After the send side ended: out of the queue, waiting write and finish answered.
    void settle_send(Stream& s);

    // Streams (quic_conn_streams.cpp).
    Stream* find(std::int64_t id);
    Stream& add_stream(std::int64_t id, bool local);
    BiStream make_bi(const std::shared_ptr<ConnHandle>& handle, std::int64_t id);
    void try_open_waiters();
    void deliver_incoming();
    // Flow-control credit for n bytes the reader took.
    void hand_back_credit(Stream& s, std::size_t n);
    void complete_read(Stream& s);
    void fail_read(Stream& s, const Error& why);
    // Drops buffered bytes nobody will read; their connection credit goes back.
    void drop_received(Stream& s);
    void maybe_erase(Stream& s);
    void collect_garbage();

    ConnOwner& ep_;
    const bool server_;
    Strand strand_;
    PathRoute route_;
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};
    boost::asio::ip::udp::endpoint path_local_, path_remote_;  // fixed, made up
    ngtcp2_path path_{};

    State state_ = State::Handshaking;
    std::atomic<bool> closed_flag_{false};
    bool handshake_done_ = false;
    bool handshake_event_ = false;
    bool stateless_reset_ = false;
    bool in_write_ = false;
    bool write_scheduled_ = false;
    std::size_t unsent_credit_ = 0;  // flow-control credit returned since the last write pass
    bool write_inline_ = false;      // schedule_write() only notes the wish; the caller writes
    bool write_wanted_ = false;
    bool rx_since_stop_sending_try_ = false;
    bool gc_pending_ = false;
    bool pace_ = true;
    std::size_t payload_ = 0;  // datagram size on the current route

    std::uint64_t connect_id_ = 0;
    NodeId expected_peer_{};
    NodeId remote_id_{};
    bool have_remote_id_ = false;
    std::string alpn_;
    std::optional<Error> handshake_error_;
    std::optional<Error> failure_;
    bool failure_retryable_ = false;
    std::optional<CloseInfo> close_info_;
    std::vector<std::uint8_t> close_packet_;
    std::optional<ClosingPeriod> closing_;  // Closing/Draining: until when, and the repeats
    std::vector<CidKey> cids_;
    ConnectionStats counters_;
    std::uint64_t last_recovery_start_ = 0;

    boost::asio::steady_timer timer_;
    bool timer_armed_ = false;
    ngtcp2_tstamp timer_at_ = 0;
    std::uint64_t timer_gen_ = 0;

    std::unordered_map<std::int64_t, std::unique_ptr<Stream>> streams_;
    std::deque<Stream*> send_queue_;
    std::size_t pending_writers_ = 0;
    std::deque<std::int64_t> incoming_;
    std::vector<std::int64_t> ready_reads_;
    WaiterList<Result<BiStream>> open_waiters_;
    WaiterList<Result<BiStream>> accept_waiters_;
    WaiterList<CloseInfo> closed_waiters_;
};

// Monotonic clock in nanoseconds, ngtcp2's time base (the same clock as std::chrono::steady_clock).
ngtcp2_tstamp now_ns();

inline ngtcp2_duration ngtcp2_ns(std::chrono::milliseconds d) {
    return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

}  // namespace orvik::transport::detail
