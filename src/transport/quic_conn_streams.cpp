// Streams as the handles see them: opening, accepting, reading, writing, finishing, resetting
// and releasing; each stream's state is its QuicStream.

#include <algorithm>

#include "transport/quic_conn.hpp"

namespace orvik::transport::detail {

// Handles and cancel callbacks keep stream ids rather than pointers and come back through this
// lookup, so null is a normal answer: the stream was erased in the meantime. A pointer from here
// lasts until maybe_erase() removes the entry.
QuicConn::Stream* QuicConn::find(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

// The map owns the Stream through a unique_ptr, so the raw pointer given to ngtcp2 as user data
// stays good when the map rearranges its entries. maybe_erase() clears that user data before it
// drops the entry. conn_ must be non-null here.
QuicConn::Stream& QuicConn::add_stream(std::int64_t id, bool local) {
    auto s = std::make_unique<Stream>(id, local, ngtcp2_conn_get_max_stream_data_left(conn_, id));
    ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
    Stream& ref = *s;
    streams_[id] = std::move(s);
    return ref;
}

BiStream QuicConn::make_bi(const std::shared_ptr<ConnHandle>& handle, std::int64_t id) {
    BiStream bi;
    bi.id = id;
    bi.send.ref_ = std::unique_ptr<HalfRef>(new HalfRef{handle, id, true});
    bi.recv.ref_ = std::unique_ptr<HalfRef>(new HalfRef{handle, id, false});
    return bi;
}

// The request joins the queue even when a stream could be opened at once, so it can't overtake
// earlier waiters; the try_open_waiters() call at the end then serves it if the peer's limit
// allows.
void QuicConn::start_open_bi(std::shared_ptr<ConnHandle> handle, StreamHandler handler,
                             std::shared_ptr<CancelHook> hook) {
    if (is_closed() || conn_ == nullptr) {
        complete_now<Result<BiStream>>(std::move(handler), conn_error(), strand_);
        return;
    }
    auto& entry = open_waiters_.add(std::move(handler), std::move(hook), strand_, std::move(handle));
    // The callback holds a weak reference and the entry's id, so it neither keeps the connection
    // alive nor points at an entry that was already popped.
    entry.op.on_cancel([w = weak_from_this(), id = entry.id] {
        if (auto self = w.lock())
            self->open_waiters_.cancel(id, Result<BiStream>(Error("open_bi cancelled")));
    });
    try_open_waiters();
}

// Serves waiters oldest first. With three waiters and room for two streams, two complete and the
// third stays at the front when ngtcp2 reports the id limit. Another ngtcp2 error fails just the
// front waiter, and the loop goes on with the next.
void QuicConn::try_open_waiters() {
    while (!open_waiters_.empty() && conn_ != nullptr && !is_closed()) {
        std::int64_t id = -1;
        const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;  // extend_max_local_streams_bidi wakes us
        auto& entry = open_waiters_.front();
        if (rv != 0) {
            entry.op.complete(Error(std::string("cannot open a stream: ") + ngtcp2_strerror(rv)));
        } else {
            add_stream(id, true);
            entry.op.complete(make_bi(entry.handle, id));
        }
        open_waiters_.pop_front();
    }
}

void QuicConn::start_accept_bi(std::shared_ptr<ConnHandle> handle, StreamHandler handler,
                               std::shared_ptr<CancelHook> hook) {
    auto& entry = accept_waiters_.add(std::move(handler), std::move(hook), strand_, std::move(handle));
    entry.op.on_cancel([w = weak_from_this(), id = entry.id] {
        if (auto self = w.lock())
            self->accept_waiters_.cancel(id, Result<BiStream>(Error("accept_bi cancelled")));
    });
    // Streams that arrived before the connection closed are still handed out; the waiters left
    // after that get the connection error.
    deliver_incoming();
    if (is_closed()) accept_waiters_.complete_all([&] { return Result<BiStream>(conn_error()); });
}

// Pairs the oldest incoming stream with the oldest waiter until one side runs out.
void QuicConn::deliver_incoming() {
    while (!incoming_.empty() && !accept_waiters_.empty()) {
        const std::int64_t id = incoming_.front();
        incoming_.pop_front();
        // The stream may have been erased while its id sat in the queue; skipping it here leaves
        // the waiter in place for the next id.
        if (find(id) == nullptr) continue;
        auto& entry = accept_waiters_.front();
        entry.op.complete(make_bi(entry.handle, id));
        accept_waiters_.pop_front();
    }
}

void QuicConn::start_closed(PendingOp<CloseInfo>::Handler handler, std::shared_ptr<CancelHook> hook) {
    if (close_info_) {
        complete_now<CloseInfo>(std::move(handler), *close_info_, strand_);
        return;
    }
    auto& entry = closed_waiters_.add(std::move(handler), std::move(hook), strand_);
    entry.op.on_cancel([w = weak_from_this(), id = entry.id] {
        if (auto self = w.lock())
            self->closed_waiters_.cancel(id, CloseInfo{CloseInfo::By::Error, 0, "wait cancelled"});
    });
}

// Refuses in a fixed order, then arms the operation and pumps it. wdata points at the caller's
// bytes, so they must stay valid until the handler completes.
void QuicConn::start_write(std::int64_t id, std::span<const std::uint8_t> data,
                           PendingOp<Status>::Handler handler, std::shared_ptr<CancelHook> hook) {
    Stream* s = find(id);
    // Moves the handler away, so it may run once at most: each use returns straight after it.
    auto fail = [&](Error e) { complete_now<Status>(std::move(handler), std::move(e), strand_); };
    if (s == nullptr) return fail(is_closed() ? conn_error() : Error("the stream is gone"));
    if (s->send_error()) return fail(*s->send_error());
    if (is_closed()) return fail(conn_error());
    if (s->write_op.active()) return fail(Error("another write is in progress on this stream"));
    if (s->fin_requested()) return fail(Error("the stream is already finished"));
    if (s->send_done()) return fail(Error("the stream was reset"));
    // An empty write succeeds only after the state checks above, and without arming write_op or
    // raising pending_writers_.
    if (data.empty()) return complete_now<Status>(std::move(handler), ok_status(), strand_);
    s->write_op.arm(std::move(handler), std::move(hook), strand_);
    ++pending_writers_;
    s->wdata = data.data();
    s->wlen = data.size();
    s->write_op.on_cancel([w = weak_from_this(), id] {
        auto self = w.lock();
        Stream* st = self ? self->find(id) : nullptr;
        // Without the active() test, a cancel that arrives after the write completed would lower
        // pending_writers_ a second time.
        if (st == nullptr || !st->write_op.active()) return;
        --self->pending_writers_;
        st->wdata = nullptr;
        st->write_op.complete(Error("write cancelled"));
    });
    // This runs at the top of a strand turn, never inside QUIC: the data goes out now instead of
    // after another trip through the strand's queue.
    write_inline_ = true;
    pump_writer(*s);
    write_inline_ = false;
    if (write_wanted_) {
        // Cleared before the pass, so that a request raised during write_pass() is not wiped
        // afterwards.
        write_wanted_ = false;
        write_pass();
    }
}

// Asks for the FIN and completes once the operation is settled elsewhere. Delivery is tested
// first, so finishing a delivered stream again succeeds even after the connection closed.
void QuicConn::start_finish(std::int64_t id, PendingOp<Status>::Handler handler,
                            std::shared_ptr<CancelHook> hook) {
    Stream* s = find(id);
    auto fail = [&](Error e) { complete_now<Status>(std::move(handler), std::move(e), strand_); };
    if (s == nullptr) return fail(is_closed() ? conn_error() : Error("the stream is gone"));
    if (s->delivered()) return complete_now<Status>(std::move(handler), ok_status(), strand_);
    if (s->send_error()) return fail(*s->send_error());
    if (is_closed()) return fail(conn_error());
    if (s->write_op.active()) return fail(Error("a write is in progress on this stream"));
    if (s->finish_op.active()) return fail(Error("finish is already in progress on this stream"));
    s->request_fin();
    s->finish_op.arm(std::move(handler), std::move(hook), strand_);
    // Cancelling ends the wait, not the finish: the FIN stays requested. A later start_finish()
    // may wait again, since request_fin() does nothing the second time.
    s->finish_op.on_cancel([w = weak_from_this(), id] {
        auto self = w.lock();
        Stream* st = self ? self->find(id) : nullptr;
        if (st != nullptr && st->finish_op.active()) st->finish_op.complete(Error("finish cancelled"));
    });
    enqueue(*s);
    schedule_write();
}

// Buffered bytes come before errors and the end of the stream, so the reader gets what arrived
// first. With 300 bytes buffered and the FIN in, a 200-byte buffer yields 200, then 100, then 0.
// An empty optional means there is nothing to report yet and the caller has to wait.
std::optional<Result<std::size_t>> QuicConn::try_read(std::int64_t id, std::span<std::uint8_t> buffer) {
    using R = Result<std::size_t>;
    Stream* s = find(id);
    if (s == nullptr) return R(is_closed() ? conn_error() : Error("the stream is gone"));
    // A result of 0 means the end of the stream, so a zero-length read could not be told apart
    // from it.
    if (buffer.empty()) return R(Error("read_some needs a non-empty buffer"));
    if (s->read_op.active()) return R(Error("another read is in progress on this stream"));
    if (s->buffered() > 0) {
        const std::size_t n = s->read(buffer);
        hand_back_credit(*s, n);
        // The credit rides on the next packet we send anyway (ACKs follow every batch received);
        // a write pass just for it is worth it once a good part of a window is due, or when the
        // reader has caught up and the peer may be waiting for it.
        unsent_credit_ += n;
        if (unsent_credit_ >= kCreditWriteBytes || s->buffered() == 0) schedule_write();
        return R(n);
    }
    if (s->recv_error()) return R(*s->recv_error());
    if (s->fin_received()) return R(std::size_t{0});
    if (is_closed()) return R(conn_error());
    return std::nullopt;
}

// Takes the whole of `data` or nothing: with room for 1000 bytes, a 1500-byte write returns an
// empty optional and leaves the buffer untouched, so the caller can pass the same data to
// start_write(), which also reports the errors.
std::optional<Status> QuicConn::try_write(std::int64_t id, std::span<const std::uint8_t> data) {
    Stream* s = find(id);
    // Anything unusual (errors, a write already waiting) takes the full path.
    if (s == nullptr || s->send_error() || is_closed() || s->write_op.active() || s->fin_requested() ||
        s->send_done() || conn_ == nullptr) {
        return std::nullopt;
    }
    if (data.empty()) return ok_status();
    if (data.size() > s->room()) return std::nullopt;
    s->append(data.data(), data.size());
    enqueue(*s);
    // Posted rather than inline: writes that follow in the same turn (the caller's loop, other
    // streams) leave in the same packets.
    schedule_write();
    return ok_status();
}

void QuicConn::start_read(std::int64_t id, std::span<std::uint8_t> buffer,
                          PendingOp<Result<std::size_t>>::Handler handler, std::shared_ptr<CancelHook> hook) {
    using R = Result<std::size_t>;
    if (auto now = try_read(id, buffer)) {
        complete_now<R>(std::move(handler), std::move(*now), strand_);
        return;
    }
    // No null check is needed: try_read() answers for a missing stream, so an empty optional
    // proves that it exists.
    Stream* s = find(id);
    s->read_op.arm(std::move(handler), std::move(hook), strand_);
    s->rdata = buffer.data();
    s->rlen = buffer.size();
    s->rfilled = 0;
    s->read_op.on_cancel([w = weak_from_this(), id] {
        auto self = w.lock();
        Stream* st = self ? self->find(id) : nullptr;
        // Goes through fail_read(), so a cancel after some bytes were copied reports their count
        // instead of an error.
        if (st != nullptr) self->fail_read(*st, Error("read cancelled"));
    });
}

// Consumed bytes reopen both windows: reading 200 bytes lets the peer send 200 more on this stream
// and 200 more on the connection. From Closing on, no credit is given.
void QuicConn::hand_back_credit(Stream& s, std::size_t n) {
    if (n == 0 || conn_ == nullptr || state_ >= State::Closing) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, s.id(), n);
    ngtcp2_conn_extend_max_offset(conn_, n);
}

void QuicConn::complete_read(Stream& s) {
    if (!s.read_op.active()) return;
    // The count is saved and the fields are reset before completion, so the stream no longer
    // points at the reader's buffer when the handler is told.
    const std::size_t n = s.rfilled;
    s.rfilled = 0;
    s.rdata = nullptr;
    s.read_ready = false;
    s.read_op.complete(n);
}

void QuicConn::fail_read(Stream& s, const Error& why) {
    if (!s.read_op.active()) return;
    if (s.rfilled > 0) return complete_read(s);  // the bytes already delivered count
    s.rdata = nullptr;
    s.read_ready = false;
    s.read_op.complete(why);
}

// Completes the reads that gathered bytes, one completion per stream for the whole batch rather
// than one per frame.
void QuicConn::finish_receive() {
    if (conn_ != nullptr) {
        ngtcp2_conn_stat cs{};
        ngtcp2_conn_get_conn_stat(conn_, &cs);
        // A changed recovery start counts as one congestion event. The same start seen again adds
        // nothing, and several changes between two calls count once.
        if (cs.congestion_recovery_start_ts != last_recovery_start_ &&
            cs.congestion_recovery_start_ts != UINT64_MAX) {
            last_recovery_start_ = cs.congestion_recovery_start_ts;
            ++counters_.congestion_events;
        }
    }
    for (const auto id : ready_reads_) {
        Stream* s = find(id);
        // An id listed twice is harmless: the first pass clears read_ready and the second skips
        // it.
        if (s == nullptr || !s->read_ready) continue;
        s->read_ready = false;
        if (s->read_op.active() && s->rfilled > 0) complete_read(*s);
    }
    ready_reads_.clear();
}

void QuicConn::drop_received(Stream& s) {
    const std::size_t n = s.discard_received();
    // Only the connection window is reopened. Nobody will read this stream again, so the peer
    // needs no more room on it, but the other streams share the connection's credit.
    if (n > 0 && conn_ != nullptr && state_ < State::Closing) ngtcp2_conn_extend_max_offset(conn_, n);
}

// ngtcp2 is told first and the send buffer dropped after, because until the reset it may still
// refer to those bytes. The last call may erase the stream, so `s` must not be used after it.
void QuicConn::reset_stream(std::int64_t id, std::uint64_t code) {
    Stream* s = find(id);
    if (s == nullptr || s->send_done()) return;
    if (conn_ != nullptr && state_ < State::Closing) {
        ngtcp2_conn_shutdown_stream_write(conn_, id, code);
        schedule_write();
    }
    // ngtcp2 forgets unacknowledged data on reset, so the bytes can go.
    s->drop_send_data();
    on_write_shut(*s, Error("the stream was reset"));
    maybe_erase(*s);
}

void QuicConn::stop_stream(std::int64_t id, std::uint64_t code) {
    Stream* s = find(id);
    if (s == nullptr || s->recv_error() || s->fin_received()) return;
    if (conn_ != nullptr && state_ < State::Closing) {
        ngtcp2_conn_shutdown_stream_read(conn_, id, code);
        schedule_write();
    }
    drop_received(*s);
    s->fail_recv(Error("the stream was stopped"));
    // recv_error() is certain to hold a value here, because fail_recv() has just stored one.
    fail_read(*s, *s->recv_error());
}

// Gives up one direction. A send half with a finish requested is left to deliver its data;
// otherwise it is reset. An unfinished receive half is stopped.
void QuicConn::release_half(std::int64_t id, bool send) {
    Stream* s = find(id);
    if (s == nullptr) return;
    s->release_half(send);
    if (send) {
        if (!s->send_done() && !s->fin_requested()) reset_stream(id, 0);
        // reset_stream() ends in maybe_erase(), so the old pointer may dangle and the stream is
        // looked up again.
        if ((s = find(id)) == nullptr) return;
    } else {
        if (!s->recv_error() && !s->fin_received()) stop_stream(id, 0);
        // Also covers a stream whose FIN has arrived but whose bytes were never read: they still
        // hold connection credit.
        drop_received(*s);
    }
    maybe_erase(*s);
}

// Erases only when both handles are released and ngtcp2 has closed the stream or is gone itself.
// Afterwards the caller's reference may be dead.
void QuicConn::maybe_erase(Stream& s) {
    if (!(s.send_released() && s.recv_released())) return;
    if (!s.closed() && conn_ != nullptr) return;  // ngtcp2 may still read the send buffer
    dequeue(s);
    // Copied because erase() destroys the object that holds the id.
    const std::int64_t id = s.id();
    if (conn_ != nullptr) ngtcp2_conn_set_stream_user_data(conn_, id, nullptr);
    streams_.erase(id);
}

void QuicConn::collect_garbage() {
    if (!gc_pending_) return;
    gc_pending_ = false;
    // Ids are gathered first, since maybe_erase() removes entries from the map this loop walks.
    std::vector<std::int64_t> ids;
    for (auto& [id, s] : streams_) {
        if (s->finished_with()) ids.push_back(id);
    }
    for (const auto id : ids) {
        if (Stream* s = find(id)) maybe_erase(*s);
    }
}

}  // namespace orvik::transport::detail
