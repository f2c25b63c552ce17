// ngtcp2's callbacks: they note what happened in the connection's and streams' state and wake
// the waiting handles; nothing here sends.

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "transport/quic_conn.hpp"

namespace orvik::transport::detail {
namespace {

// Gives ngtcp2 one callback table per role and turns its events into changes on a QuicConn and its
// Streams. ngtcp2 passes back two user pointers, the connection's and the stream's; the stream's
// may be null, so handlers that need a Stream test it first. Received bytes go to a waiting reader
// or into the stream's buffer, and consumed bytes return to the peer as credit. Acknowledgements
// and raised limits push waiting writers on. Some events only set a flag that the connection's own
// code acts on later.
QuicConn* self_of(void* user) {
    // A static_cast from void does not adjust the address, so the pointer is first read as the
    // TlsPeer base and only then cast down; that base need not lie at the start of QuicConn.
    return static_cast<QuicConn*>(static_cast<TlsPeer*>(user));
}

}  // namespace

const ngtcp2_callbacks& QuicConn::callbacks(bool server) {
    auto make = [](bool srv) {
        ngtcp2_callbacks cb{};
        // The roles differ only at the start of the handshake: a server reacts to the client's
        // first Initial, while a client produces it and may be answered with a Retry.
        if (srv) {
            cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        } else {
            cb.client_initial = ngtcp2_crypto_client_initial_cb;
            cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        }
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = cb_rand;
        cb.get_new_connection_id = cb_get_new_connection_id;
        cb.remove_connection_id = cb_remove_connection_id;
        cb.handshake_completed = cb_handshake_completed;
        cb.recv_stream_data = cb_recv_stream_data;
        cb.stream_open = cb_stream_open;
        cb.stream_close = cb_stream_close;
        cb.stream_reset = cb_stream_reset;
        cb.acked_stream_data_offset = cb_acked_stream_data_offset;
        cb.extend_max_local_streams_bidi = cb_extend_max_local_streams_bidi;
        cb.extend_max_stream_data = cb_extend_max_stream_data;
        cb.recv_stateless_reset = cb_recv_stateless_reset;
        return cb;
    };
    // Both tables are built once, on the first call, and live until the program ends, so the
    // returned reference stays valid.
    static const ngtcp2_callbacks client_cb = make(false), server_cb = make(true);
    return server ? server_cb : client_cb;
}

int QuicConn::cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                  const std::uint8_t* data, std::size_t len, void* user, void* stream_user) {
    QuicConn* self = self_of(user);
    auto* s = static_cast<Stream*>(stream_user);
    if (s == nullptr) {
        // Nobody will read it (both halves released): hand the credit straight back.
        ngtcp2_conn_extend_max_stream_offset(self->conn_, id, len);
        ngtcp2_conn_extend_max_offset(self->conn_, len);
        return 0;
    }
    // Discarded bytes still count as consumed; without their credit the connection window would
    // shrink for the other streams too.
    if (s->discards_received()) {
        s->on_consumed(len);
        self->hand_back_credit(*s, len);
        return 0;
    }
    std::size_t used = 0;
    // Direct copying needs an empty buffer, or new bytes would overtake older ones. With 600 bytes
    // of space left and len 1000, used is 600, the read completes, and the other 400 are buffered
    // below.
    if (s->read_op.active() && s->buffered() == 0 && len > 0) {
        // Straight into the reader's buffer; the read completes when it is full or at the end
        // of this batch of packets.
        used = std::min(len, s->rlen - s->rfilled);
        std::memcpy(s->rdata + s->rfilled, data, used);
        s->rfilled += used;
        s->on_consumed(used);
        self->hand_back_credit(*s, used);
        if (s->rfilled == s->rlen) {
            self->complete_read(*s);
        } else if (!s->read_ready) {
            // The flag keeps a stream from entering ready_reads_ twice when several frames arrive
            // before its read completes.
            s->read_ready = true;
            self->ready_reads_.push_back(id);
        }
    }
    if (used < len) s->on_received(data + used, len - used);
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) {
        s->on_fin_received();
        // After FIN no more bytes can come, so a waiting read with nothing buffered completes now,
        // even if only partly filled.
        if (s->read_op.active() && s->buffered() == 0) self->complete_read(*s);
    }
    return 0;
}

int QuicConn::cb_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
    QuicConn* self = self_of(user);
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    // The stream is added before its id is queued, so that deliver_incoming works on an id that
    // already has a Stream.
    self->add_stream(id, false);
    self->incoming_.push_back(id);
    self->deliver_incoming();
    return 0;
}

int QuicConn::cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                              void* user, void* stream_user) {
    QuicConn* self = self_of(user);
    // ngtcp2 leaves it to us to let the peer open another stream in place of a closed one. This
    // comes before the null check, so the allowance returns even when the Stream is gone.
    if (!ngtcp2_conn_is_local_stream(self->conn_, id) && ngtcp2_is_bidi_stream(id))
        ngtcp2_conn_extend_max_streams_bidi(self->conn_, 1);
    auto* s = static_cast<Stream*>(stream_user);
    if (s == nullptr) return 0;
    const bool app_error = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0;
    // Read before on_closed, which may itself set the receive error; the failure below reports
    // that error to a reader still waiting.
    const bool recv_open = !s->fin_received() && !s->recv_error();
    s->on_closed(app_error ? std::optional<std::uint64_t>(code) : std::nullopt);
    self->settle_send(*s);
    if (recv_open && s->buffered() == 0) self->fail_read(*s, *s->recv_error());
    // Only marked here, since the Stream is still in use; a later collect_garbage can take it.
    self->gc_pending_ = true;
    return 0;
}

int QuicConn::cb_stream_reset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t code, void* user,
                              void* stream_user) {
    QuicConn* self = self_of(user);
    auto* s = static_cast<Stream*>(stream_user);
    if (s == nullptr || s->recv_error()) return 0;
    self->drop_received(*s);
    s->fail_recv(Error("the stream was reset by the peer (code " + std::to_string(code) + ")"));
    self->fail_read(*s, *s->recv_error());
    return 0;
}

int QuicConn::cb_acked_stream_data_offset(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t len,
                                          void* user, void* stream_user) {
    QuicConn* self = self_of(user);
    auto* s = static_cast<Stream*>(stream_user);
    if (s == nullptr) return 0;
    // ngtcp2 reports an acknowledged frame that adds no new contiguous data only when it carried FIN.
    s->on_acked(offset, len);
    // An acknowledgement can free buffer room for a waiting writer, and can also be the last one a
    // waiting finish needs.
    self->pump_writer(*s);
    self->check_finish(*s);
    return 0;
}

int QuicConn::cb_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user) {
    QuicConn* self = self_of(user);
    if (!self->open_waiters_.empty()) {
        // Posted so that streams are opened after ngtcp2 has returned from this callback. The weak
        // pointer lets the connection go away in the meantime, and the task then does nothing.
        asio::post(self->strand_, [w = self->weak_from_this()] {
            if (auto c = w.lock()) c->try_open_waiters();
        });
    }
    return 0;
}

int QuicConn::cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t max_data, void* user,
                                        void* stream_user) {
    QuicConn* self = self_of(user);
    auto* s = static_cast<Stream*>(stream_user);
    if (s == nullptr) return 0;
    // The new limit must be recorded first, because enqueue skips a stream with nothing it may
    // send. pump_writer then adds the writer's bytes behind those already buffered.
    s->on_peer_limit(max_data);
    self->enqueue(*s);
    self->pump_writer(*s);
    self->schedule_write();
    return 0;
}

int QuicConn::cb_handshake_completed(ngtcp2_conn*, void* user) {
    self_of(user)->handshake_event_ = true;
    return 0;
}

int QuicConn::cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
    // handle_read_error looks at this flag when ngtcp2 reports draining, to tell a stateless reset
    // from a peer's close.
    self_of(user)->stateless_reset_ = true;
    return 0;
}

int QuicConn::cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                       void* user) {
    QuicConn* self = self_of(user);
    cid->datalen = cidlen;
    randombytes_buf(cid->data, cidlen);
    // The token is made from the ID, so the random bytes must be in place first. The ID is then
    // registered with the endpoint and noted in cids_, and cb_remove_connection_id undoes both.
    self->ep_.reset_token(*cid, token);
    const CidKey key(*cid);
    self->ep_.add_cid(key, self->shared_from_this());
    self->cids_.push_back(key);
    return 0;
}

int QuicConn::cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    QuicConn* self = self_of(user);
    const CidKey key(*cid);
    self->ep_.remove_cid(key);
    self->cids_.erase(std::remove(self->cids_.begin(), self->cids_.end(), key), self->cids_.end());
    return 0;
}

void QuicConn::cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    randombytes_buf(dest, len);
}

}  // namespace orvik::transport::detail
