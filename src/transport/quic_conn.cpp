#include "transport/quic_conn.hpp"

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "transport/endpoint_core.hpp"

namespace orvik::transport::detail {
namespace {

QuicConn* self_of(void* user) {
    return static_cast<QuicConn*>(static_cast<TlsPeer*>(user));
}

std::string hex_code(std::uint64_t v) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[v & 15]);
        v >>= 4;
    } while (v != 0);
    return "0x" + out;
}

// ngtcp2's own protocol trace on stderr, for debugging (ORVIK_QUIC_TRACE=1).
void trace_printf(void*, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

void fill_settings(ngtcp2_settings& s, const EndpointConfig& cfg, ngtcp2_duration handshake_timeout) {
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ns();
    // ngtcp2 fills whatever buffer it is given up to this size; write_pass gives each path its own.
    s.max_tx_udp_payload_size = kLargeUdpPayload;
    s.no_tx_udp_payload_size_shaping = 1;
    s.max_stream_window = std::max(kMaxStreamReceiveWindow, cfg.stream_receive_window);
    s.max_window = std::max(kMaxConnectionReceiveWindow, cfg.connection_receive_window);
    s.handshake_timeout = handshake_timeout;
    if (std::getenv("ORVIK_QUIC_TRACE") != nullptr) {
        s.log_printf = trace_printf;
    }
}

void fill_params(ngtcp2_transport_params& p, const EndpointConfig& cfg) {
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = cfg.stream_receive_window;
    p.initial_max_stream_data_bidi_remote = cfg.stream_receive_window;
    p.initial_max_stream_data_uni = 0;
    p.initial_max_data = cfg.connection_receive_window;
    p.initial_max_streams_bidi = cfg.peer_bidi_streams;
    p.initial_max_streams_uni = 0;
    p.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    p.max_udp_payload_size = kMaxUdpPayload;
    // ngtcp2 only ever sees our fixed made-up path; path changes happen below it.
    p.disable_active_migration = 1;
    // Peers keep the QUIC bit set: a greased first byte can look like the start of a path message.
    p.grease_quic_bit = 0;
}

ngtcp2_duration ns(std::chrono::milliseconds d) {
    return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

std::string alert_text(unsigned alert, bool server, const std::string& alpn) {
    if (alert == kAlertNoApplicationProtocol) {
        return server ? "peer offered no ALPN we accept" : "peer does not speak ALPN " + alpn;
    }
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

ngtcp2_tstamp now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ngtcp2_tstamp>(ts.tv_sec) * NGTCP2_SECONDS + static_cast<ngtcp2_tstamp>(ts.tv_nsec);
}

ConnHandle::~ConnHandle() {
    if (!conn || !ep) return;
    asio::post(ep->strand(), [conn = conn, ep = ep] { conn->release_handle(); });
}

HalfRef::~HalfRef() {
    if (!conn || !conn->conn) return;
    asio::post(conn->ep->strand(), [c = conn, id = id, send = send] { c->conn->release_half(id, send); });
}

// ---------------------------------------------------------------------------------------------
// Construction

namespace {
// Loopback needs no pacing, and neither does a relay: its TCP connection paces itself.
bool wants_pacing(const Route& route) {
    return route.kind == PathInfo::Kind::Direct && !is_loopback(route.direct);
}

std::size_t payload_for(const Route& route) {
    return route.kind == PathInfo::Kind::Direct && !is_loopback(route.direct) ? kDefaultUdpPayload
                                                                              : kLargeUdpPayload;
}
}  // namespace

QuicConn::QuicConn(EndpointCore& ep, bool server, Route route)
    : ep_(ep), server_(server), strand_(ep.strand()), timer_(ep.strand()) {
    pace_ = wants_pacing(route);
    payload_ = payload_for(route);
    route_.set(std::move(route));
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
        return static_cast<TlsPeer*>(ref->user_data)->tls_ngtcp2_conn();
    };
    conn_ref_.user_data = static_cast<TlsPeer*>(this);
    // A fixed made-up path: ngtcp2 must never see the real addresses change (see path_route.hpp).
    path_local_.sin6_family = AF_INET6;
    path_local_.sin6_port = htons(1);
    path_local_.sin6_addr = in6addr_loopback;
    path_remote_ = path_local_;
    path_remote_.sin6_port = htons(2);
    path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&path_local_);
    path_.local.addrlen = sizeof path_local_;
    path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&path_remote_);
    path_.remote.addrlen = sizeof path_remote_;
}

QuicConn::~QuicConn() {
    release();
}

void QuicConn::set_route(Route route) {
    if (route == route_.route()) return;
    pace_ = wants_pacing(route);
    payload_ = payload_for(route);
    route_.set(std::move(route));
    schedule_write();
}

std::optional<NodeId> QuicConn::peer() const {
    if (!server_) return expected_peer_;
    if (have_remote_id_) return remote_id_;
    if (route_.route().kind == PathInfo::Kind::Relay) return route_.route().peer;
    return std::nullopt;
}

const ngtcp2_callbacks& QuicConn::callbacks(bool server) {
    auto make = [](bool srv) {
        ngtcp2_callbacks cb{};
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
    static const ngtcp2_callbacks client_cb = make(false), server_cb = make(true);
    return server ? server_cb : client_cb;
}

Result<std::shared_ptr<QuicConn>> QuicConn::make_client(EndpointCore& ep, const ClientSetup& setup,
                                                        Route route) {
    std::shared_ptr<QuicConn> c(new QuicConn(ep, false, std::move(route)));
    c->connect_id_ = setup.connect_id;
    c->expected_peer_ = setup.expected_peer;
    c->alpn_ = setup.alpn;

    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = scid.datalen = kConnectionIdLength;
    randombytes_buf(dcid.data, dcid.datalen);
    randombytes_buf(scid.data, scid.datalen);
    ngtcp2_settings settings;
    fill_settings(settings, ep.config(), ns(kHandshakeAttemptTimeout));
    ngtcp2_transport_params params;
    fill_params(params, ep.config());
    const int rv =
        ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &c->path_, NGTCP2_PROTO_VER_V1, &callbacks(false),
                               &settings, &params, nullptr, static_cast<TlsPeer*>(c.get()));
    if (rv != 0) return Error(std::string("cannot create QUIC connection: ") + ngtcp2_strerror(rv));
    auto session = ep.tls().new_session(false, &c->conn_ref_, {setup.alpn});
    if (!session) return std::move(session).error();
    c->tls_ = *session;
    ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);
    if (ep.config().keep_alive.count() > 0)
        ngtcp2_conn_set_keep_alive_timeout(c->conn_, ns(ep.config().keep_alive));
    const CidKey key(scid);
    ep.add_cid(key, c);
    c->cids_.push_back(key);
    return c;
}

Result<std::shared_ptr<QuicConn>> QuicConn::make_server(EndpointCore& ep, const ngtcp2_pkt_hd& hd,
                                                        Route route, const RetryProof* retry) {
    std::shared_ptr<QuicConn> c(new QuicConn(ep, true, std::move(route)));
    ngtcp2_cid scid{};
    scid.datalen = kConnectionIdLength;
    randombytes_buf(scid.data, scid.datalen);
    ngtcp2_settings settings;
    fill_settings(settings, ep.config(), ns(kServerHandshakeTimeout));
    ngtcp2_transport_params params;
    fill_params(params, ep.config());
    params.original_dcid = hd.dcid;
    if (retry != nullptr) {
        params.original_dcid = retry->original_dcid;
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
        settings.token = retry->token;  // the address is validated: no amplification limit
    }
    params.stateless_reset_token_present = 1;
    ep.reset_token(scid, params.stateless_reset_token);
    const int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &c->path_, hd.version, &callbacks(true),
                                          &settings, &params, nullptr, static_cast<TlsPeer*>(c.get()));
    if (rv != 0) return Error(std::string("cannot create QUIC connection: ") + ngtcp2_strerror(rv));
    auto session = ep.tls().new_session(true, &c->conn_ref_, ep.config().alpns);
    if (!session) return std::move(session).error();
    c->tls_ = *session;
    ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);
    if (ep.config().keep_alive.count() > 0)
        ngtcp2_conn_set_keep_alive_timeout(c->conn_, ns(ep.config().keep_alive));
    for (const CidKey key : {CidKey(hd.dcid), CidKey(scid)}) {
        ep.add_cid(key, c);
        c->cids_.push_back(key);
    }
    return c;
}

ConnectionStats QuicConn::stats() const {
    ConnectionStats s = counters_;
    s.datagram_size = payload_;
    if (conn_ == nullptr) return s;
    ngtcp2_conn_stat cs{};
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    s.cwnd = cs.cwnd;
    s.ssthresh = cs.ssthresh;
    s.bytes_in_flight = cs.bytes_in_flight;
    s.smoothed_rtt = std::chrono::microseconds(cs.smoothed_rtt / NGTCP2_MICROSECONDS);
    s.min_rtt = std::chrono::microseconds(cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt / NGTCP2_MICROSECONDS);
    s.latest_rtt = std::chrono::microseconds(cs.latest_rtt / NGTCP2_MICROSECONDS);
    s.pto_count = cs.pto_count;
    return s;
}

void QuicConn::release() {
    state_ = State::Closed;
    closed_flag_.store(true, std::memory_order_release);
    ++timer_gen_;
    timer_armed_ = false;
    try {
        timer_.cancel();
    } catch (const std::exception&) {
        // Nothing to cancel on a broken timer service.
    }
    for (auto* s : send_queue_) s->queued = false;
    send_queue_.clear();
    for (auto& [id, s] : streams_) {
        s->ng_closed = true;
        s->send_done = true;
        s->sbuf.clear();
    }
    if (conn_ != nullptr) {
        ngtcp2_conn_del(conn_);
        conn_ = nullptr;
    }
    if (tls_ != nullptr) {
        gnutls_deinit(tls_);
        tls_ = nullptr;
    }
    for (auto it = streams_.begin(); it != streams_.end();) {
        if (it->second->send_released && it->second->recv_released) {
            it = streams_.erase(it);
        } else {
            ++it;
        }
    }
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
    pending_writers_ = 0;
    closed_flag_.store(true, std::memory_order_release);
    release();
}

// ---------------------------------------------------------------------------------------------
// TLS peer check

bool QuicConn::tls_accept_peer_key(const NodeId& key) {
    if (!server_ && !node_id_equal(key, expected_peer_)) {
        handshake_error_ = "peer key does not match the dialled node id";
        return false;
    }
    remote_id_ = key;
    have_remote_id_ = true;
    return true;
}

void QuicConn::tls_peer_key_unusable(std::string why) {
    handshake_error_ = std::move(why);
}

// ---------------------------------------------------------------------------------------------
// Receiving

void QuicConn::on_datagram(const std::uint8_t* data, std::size_t len, ngtcp2_tstamp ts) {
    switch (state_) {
        case State::Closing:
            repeat_close_packet();
            return;
        case State::Draining:
        case State::Closed:
            return;
        default:
            break;
    }
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, data, len, ts);
    rx_since_probe_ = true;
    ++counters_.packets_received;
    if (rv != 0) {
        handle_read_error(rv);
        return;
    }
    if (handshake_event_) {
        handshake_event_ = false;
        on_handshake_completed();
    }
    collect_garbage();
}

void QuicConn::on_handshake_completed() {
    if (!server_) {
        if (negotiated_alpn(tls_) != alpn_) {
            close_with_alert(kAlertNoApplicationProtocol, Error("peer does not speak ALPN " + alpn_));
            return;
        }
    } else {
        alpn_ = negotiated_alpn(tls_);
    }
    if (!have_remote_id_) {
        close_with_alert(116, Error(handshake_error_.value_or("peer presented no key")));
        return;
    }
    handshake_done_ = true;
    state_ = State::Established;
    ep_.on_established(*this);
}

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
            enter_ended(State::Draining, peer_close_info(), false);
            finish_later(3 * ngtcp2_conn_get_pto(conn_));
            return;
        case NGTCP2_ERR_DROP_CONN:
        case NGTCP2_ERR_RETRY:
            enter_ended(State::Closed, CloseInfo{CloseInfo::By::Error, 0, "connection dropped by QUIC"},
                        false);
            ep_.retire(*this);
            return;
        case NGTCP2_ERR_CRYPTO: {
            const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
            close_with_alert(alert, Error(handshake_error_.value_or("TLS handshake failed (alert " +
                                                                    std::to_string(alert) + ")")));
            return;
        }
        default:
            close_with_error(rv, Error(std::string("QUIC protocol error: ") + ngtcp2_strerror(rv)));
    }
}

CloseInfo QuicConn::peer_close_info() {
    ngtcp2_connection_close_error cc{};
    ngtcp2_conn_get_connection_close_error(conn_, &cc);
    std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
    switch (cc.type) {
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
            return CloseInfo{CloseInfo::By::Peer, cc.error_code, std::move(reason)};
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
            if (cc.error_code == NGTCP2_NO_ERROR) return CloseInfo{CloseInfo::By::Peer, 0, std::move(reason)};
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
// Ending

void QuicConn::enter_ended(State next, CloseInfo info, bool retryable) {
    if (close_info_) {
        if (next == State::Closed) state_ = State::Closed;
        return;
    }
    const bool was_handshaking = !handshake_done_;
    state_ = next;
    close_info_ = info;
    closed_flag_.store(true, std::memory_order_release);
    if (was_handshaking) {
        failure_ = info.by == CloseInfo::By::IdleTimeout || retryable
                       ? Error("no answer from the peer")
                       : Error(info.reason.empty() ? describe(info) : info.reason);
        failure_retryable_ = retryable || info.by == CloseInfo::By::IdleTimeout;
    }
    const Error err = conn_error();
    for (auto* s : send_queue_) s->queued = false;
    send_queue_.clear();
    for (auto& [id, sp] : streams_) {
        Stream& s = *sp;
        s.send_done = true;
        if (!s.send_error) s.send_error = err;
        if (s.write_op.active()) {
            --pending_writers_;
            s.wdata = nullptr;
            s.write_op.complete(err);
        }
        if (s.finish_op.active()) s.finish_op.complete(s.fin_acked ? Status(ok_status()) : Status(err));
        if (s.read_op.active() && s.rbuf.empty()) {
            if (s.fin_received) {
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

void QuicConn::close_local(std::uint64_t code, const std::string& reason) {
    if (state_ >= State::Closing || conn_ == nullptr) return;
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_application_error(
        &cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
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
    enter_ended(State::Closing, CloseInfo{CloseInfo::By::Error, NGTCP2_CRYPTO_ERROR | alert, why.text()},
                false);
    start_closing_period();
}

void QuicConn::close_with_error(int liberr, Error why) {
    if (state_ >= State::Closing || conn_ == nullptr) return;
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
    send_close_packet(cc);
    enter_ended(State::Closing, CloseInfo{CloseInfo::By::Error, cc.error_code, why.text()}, false);
    start_closing_period();
}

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
    ep_.retire(*this);
}

void QuicConn::send_close_packet(const ngtcp2_connection_close_error& cc) {
    std::uint8_t* buf = ep_.tx_buffer();
    const std::size_t cap = std::max<std::size_t>(payload_, NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, nullptr, nullptr, buf, cap, &cc, now_ns());
    if (n <= 0) return;
    close_packet_.assign(buf, buf + n);
    ep_.send(route_.route(), close_packet_.data(), close_packet_.size(), close_packet_.size());
}

void QuicConn::repeat_close_packet() {
    // Answer a peer that keeps sending, with ever longer gaps (1st, 2nd, 4th, 8th... packet).
    ++close_packets_seen_;
    if (close_packet_.empty() || close_repeats_ >= kMaxCloseRepeats) return;
    if ((close_packets_seen_ & (close_packets_seen_ - 1)) != 0) return;
    ++close_repeats_;
    ep_.send(route_.route(), close_packet_.data(), close_packet_.size(), close_packet_.size());
}

void QuicConn::finish_later(ngtcp2_duration after) {
    end_at_ = now_ns() + after;
    arm_timer_at(end_at_);
}

void QuicConn::start_closing_period() {
    const ngtcp2_duration pto = ngtcp2_conn_get_pto(conn_);
    close_gap_ = std::clamp<ngtcp2_duration>(pto, ns(kCloseRepeatMinGap), ns(kCloseRepeatFirstGapMax));
    close_repeat_at_ = now_ns() + close_gap_;
    finish_later(std::max<ngtcp2_duration>(3 * pto, ns(kMinClosingPeriod)));
    arm_timer_at(close_repeat_at_);
}

void QuicConn::on_close_repeat_due(ngtcp2_tstamp now) {
    if (close_packet_.empty() || close_repeat_at_ == 0 || now < close_repeat_at_) return;
    // The peer may have heard nothing of our close (lost, or it sends nothing that we could
    // answer): say it again, at growing gaps, until the closing period ends.
    ep_.send(route_.route(), close_packet_.data(), close_packet_.size(), close_packet_.size());
    close_gap_ = std::min<ngtcp2_duration>(close_gap_ * 2, ns(kCloseRepeatMaxGap));
    close_repeat_at_ = now + close_gap_;
}

void QuicConn::raise_peer_limits(std::uint64_t streams, std::uint64_t bytes) {
    if (conn_ == nullptr || state_ >= State::Closing) return;
    if (streams > 0) ngtcp2_conn_extend_max_streams_bidi(conn_, streams);
    if (bytes > 0) ngtcp2_conn_extend_max_offset(conn_, bytes);
    schedule_write();
}

void QuicConn::release_handle() {
    if (!is_closed()) close_local(0, "connection dropped");
}

// ---------------------------------------------------------------------------------------------
// Timer

void QuicConn::arm_timer() {
    if (conn_ == nullptr || state_ >= State::Closing) return;
    arm_timer_at(ngtcp2_conn_get_expiry(conn_));
}

void QuicConn::arm_timer_at(ngtcp2_tstamp when) {
    if (when == UINT64_MAX) return;
    // An earlier wake-up is kept: it re-checks and re-arms, which is cheaper than cancelling.
    if (timer_armed_ && timer_at_ <= when) return;
    timer_armed_ = true;
    timer_at_ = when;
    const std::uint64_t gen = ++timer_gen_;
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(when)));
    timer_.async_wait(
        [self = shared_from_this(), ep = ep_.shared_from_this(), gen](const boost::system::error_code&) {
            if (gen != self->timer_gen_) return;
            self->timer_armed_ = false;
            ++self->counters_.timer_wakeups;
            self->on_timer();
        });
}

void QuicConn::on_timer() {
    if (state_ == State::Closing || state_ == State::Draining) {
        const ngtcp2_tstamp now = now_ns();
        if (now >= end_at_) {
            ep_.retire(*this);
            return;
        }
        if (state_ == State::Closing) {
            on_close_repeat_due(now);
            if (close_repeat_at_ != 0 && close_repeat_at_ < end_at_) arm_timer_at(close_repeat_at_);
        }
        arm_timer_at(end_at_);
        return;
    }
    if (conn_ == nullptr || state_ == State::Closed) return;
    if (ngtcp2_conn_get_expiry(conn_) <= now_ns()) {
        handle_expiry();
    } else {
        write_pass();
    }
}

void QuicConn::handle_expiry() {
    const int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
    if (rv == 0) {
        write_pass();
        return;
    }
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        enter_ended(
            State::Closed,
            CloseInfo{CloseInfo::By::IdleTimeout, 0, "nothing heard from the peer within the idle timeout"},
            !handshake_done_);
        ep_.retire(*this);
        return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        enter_ended(State::Closed, CloseInfo{CloseInfo::By::Error, 0, "handshake timed out"}, true);
        ep_.retire(*this);
        return;
    }
    close_with_error(rv, Error(std::string("QUIC timer error: ") + ngtcp2_strerror(rv)));
}

// ---------------------------------------------------------------------------------------------
// Sending

void QuicConn::schedule_write() {
    if (write_inline_) {
        write_wanted_ = true;
        return;
    }
    if (write_scheduled_ || conn_ == nullptr || state_ >= State::Closing) return;
    write_scheduled_ = true;
    asio::post(strand_, [self = shared_from_this(), ep = ep_.shared_from_this()] {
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
    if (rx_since_probe_ && pending_writers_ > 0) {
        for (auto& [id, s] : streams_) {
            if (s->write_op.active() && !s->queued && !s->send_done) {
                s->probe = true;
                enqueue(*s);
            }
        }
    }
    rx_since_probe_ = false;

    // Handshake datagrams stay small whatever the path: ngtcp2 pads every datagram that carries an
    // Initial to the full buffer, and three lost 16 KiB Initials fill the 32 KiB initial window, so
    // the client could not send its Finished until a probe timeout (seconds, after backoff), and
    // the late acknowledgement left an RTT estimate of seconds behind.
    const std::size_t payload = handshake_done_ ? payload_ : std::min(payload_, kDefaultUdpPayload);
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
            std::array<ngtcp2_vec, 16> vecs{};
            std::size_t nvec = 0;
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            std::int64_t sid = -1;
            bool fin = false;
            if (s != nullptr) {
                sid = s->id;
                s->probe = false;
                nvec = s->sbuf.peek(s->sent - s->acked, vecs.data(), vecs.size());
                std::uint64_t total = 0;
                for (std::size_t i = 0; i < nvec; ++i) total += vecs[i].len;
                if (s->fin_requested && !s->fin_sent && s->sent + total == s->end) {
                    flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
                    fin = true;
                }
            }
            ngtcp2_ssize ndatalen = -1;
            const ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(
                conn_, nullptr, nullptr, buf + off, payload, &ndatalen, flags, sid, vecs.data(), nvec, ts);
            if (nwrite < 0) {
                if (nwrite == NGTCP2_ERR_WRITE_MORE) {
                    if (s != nullptr) on_sent(*s, static_cast<std::size_t>(ndatalen), fin);
                    continue;
                }
                if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                    if (s->sent >= s->peer_limit) {
                        s->flow_blocked = true;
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
            if (s != nullptr && ndatalen >= 0) on_sent(*s, static_cast<std::size_t>(ndatalen), fin);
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
        if (handshake_done_ && pace_) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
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

QuicConn::Stream* QuicConn::next_stream(bool conn_blocked) {
    while (!send_queue_.empty()) {
        Stream* s = send_queue_.front();
        if (has_sendable(*s)) return conn_blocked && !s->probe ? nullptr : s;
        send_queue_.pop_front();
        s->queued = false;
    }
    return nullptr;
}

bool QuicConn::has_sendable(const Stream& s) {
    if (s.send_done) return false;
    if (s.probe) return true;
    if (s.fin_requested && !s.fin_sent && s.sent == s.end) return true;
    return s.sent < s.end && !s.flow_blocked;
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

void QuicConn::on_sent(Stream& s, std::size_t n, bool fin) {
    s.sent += n;
    if (fin && s.sent == s.end) {
        s.fin_sent = true;
        s.fin_in_empty_frame = n == 0;
    }
}

std::uint64_t QuicConn::send_limit(const Stream& s) const {
    std::uint64_t room = s.peer_limit > s.acked ? s.peer_limit - s.acked : 0;
    room = std::clamp<std::uint64_t>(room, kStreamSendSlack, kStreamSendBufferMax);
    return s.acked + room;
}

void QuicConn::pump_writer(Stream& s) {
    if (!s.write_op.active()) return;
    if (s.send_error) {
        --pending_writers_;
        s.wdata = nullptr;
        s.write_op.complete(*s.send_error);
        return;
    }
    const std::uint64_t limit = send_limit(s);
    if (s.wlen > 0 && s.end < limit) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(limit - s.end, s.wlen));
        s.sbuf.append(s.wdata, n);
        s.wdata += n;
        s.wlen -= n;
        s.end += n;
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
    if (s.fin_acked) {
        s.finish_op.complete(ok_status());
    } else if (s.send_error) {
        s.finish_op.complete(*s.send_error);
    }
}

void QuicConn::on_write_shut(Stream& s, Error why) {
    dequeue(s);
    s.send_done = true;
    s.probe = false;
    if (!s.send_error) s.send_error = std::move(why);
    pump_writer(s);
    check_finish(s);
}

// ---------------------------------------------------------------------------------------------
// Streams

QuicConn::Stream* QuicConn::find(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

QuicConn::Stream& QuicConn::add_stream(std::int64_t id, bool local) {
    auto s = std::make_unique<Stream>();
    s->id = id;
    s->local = local;
    s->peer_limit = ngtcp2_conn_get_max_stream_data_left(conn_, id);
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

void QuicConn::start_open_bi(std::shared_ptr<ConnHandle> handle, StreamHandler handler,
                             std::shared_ptr<CancelHook> hook) {
    if (is_closed() || conn_ == nullptr) {
        complete_now<Result<BiStream>>(std::move(handler), conn_error(), strand_);
        return;
    }
    auto& entry = open_waiters_.add(std::move(handler), std::move(hook), strand_, std::move(handle));
    entry.op.on_cancel([w = weak_from_this(), id = entry.id] {
        if (auto self = w.lock())
            self->open_waiters_.cancel(id, Result<BiStream>(Error("open_bi cancelled")));
    });
    try_open_waiters();
}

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
    deliver_incoming();
    if (is_closed()) accept_waiters_.complete_all([&] { return Result<BiStream>(conn_error()); });
}

void QuicConn::deliver_incoming() {
    while (!incoming_.empty() && !accept_waiters_.empty()) {
        const std::int64_t id = incoming_.front();
        incoming_.pop_front();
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

void QuicConn::start_write(std::int64_t id, std::span<const std::uint8_t> data,
                           PendingOp<Status>::Handler handler, std::shared_ptr<CancelHook> hook) {
    Stream* s = find(id);
    auto fail = [&](Error e) { complete_now<Status>(std::move(handler), std::move(e), strand_); };
    if (s == nullptr) return fail(is_closed() ? conn_error() : Error("the stream is gone"));
    if (s->send_error) return fail(*s->send_error);
    if (is_closed()) return fail(conn_error());
    if (s->write_op.active()) return fail(Error("another write is in progress on this stream"));
    if (s->fin_requested) return fail(Error("the stream is already finished"));
    if (s->send_done) return fail(Error("the stream was reset"));
    if (data.empty()) return complete_now<Status>(std::move(handler), ok_status(), strand_);
    s->write_op.arm(std::move(handler), std::move(hook), strand_);
    ++pending_writers_;
    s->wdata = data.data();
    s->wlen = data.size();
    s->write_op.on_cancel([w = weak_from_this(), id] {
        auto self = w.lock();
        Stream* st = self ? self->find(id) : nullptr;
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
        write_wanted_ = false;
        write_pass();
    }
}

void QuicConn::start_finish(std::int64_t id, PendingOp<Status>::Handler handler,
                            std::shared_ptr<CancelHook> hook) {
    Stream* s = find(id);
    auto fail = [&](Error e) { complete_now<Status>(std::move(handler), std::move(e), strand_); };
    if (s == nullptr) return fail(is_closed() ? conn_error() : Error("the stream is gone"));
    if (s->fin_acked) return complete_now<Status>(std::move(handler), ok_status(), strand_);
    if (s->send_error) return fail(*s->send_error);
    if (is_closed()) return fail(conn_error());
    if (s->write_op.active()) return fail(Error("a write is in progress on this stream"));
    if (s->finish_op.active()) return fail(Error("finish is already in progress on this stream"));
    s->fin_requested = true;
    s->finish_op.arm(std::move(handler), std::move(hook), strand_);
    s->finish_op.on_cancel([w = weak_from_this(), id] {
        auto self = w.lock();
        Stream* st = self ? self->find(id) : nullptr;
        if (st != nullptr && st->finish_op.active()) st->finish_op.complete(Error("finish cancelled"));
    });
    enqueue(*s);
    schedule_write();
}

std::optional<Result<std::size_t>> QuicConn::try_read(std::int64_t id, std::span<std::uint8_t> buffer) {
    using R = Result<std::size_t>;
    Stream* s = find(id);
    if (s == nullptr) return R(is_closed() ? conn_error() : Error("the stream is gone"));
    if (buffer.empty()) return R(Error("read_some needs a non-empty buffer"));
    if (s->read_op.active()) return R(Error("another read is in progress on this stream"));
    if (!s->rbuf.empty()) {
        const std::size_t n = s->rbuf.copy_out(buffer.data(), buffer.size());
        s->rbuf.pop_front(n);
        consumed(*s, n);
        // The credit rides on the next packet we send anyway (ACKs follow every batch received);
        // a write pass just for it is worth it once a good part of a window is due, or when the
        // reader has caught up and the peer may be waiting for it.
        unsent_credit_ += n;
        if (unsent_credit_ >= kCreditWriteBytes || s->rbuf.empty()) schedule_write();
        return R(n);
    }
    if (s->recv_error) return R(*s->recv_error);
    if (s->fin_received) return R(std::size_t{0});
    if (is_closed()) return R(conn_error());
    return std::nullopt;
}

std::optional<Status> QuicConn::try_write(std::int64_t id, std::span<const std::uint8_t> data) {
    Stream* s = find(id);
    // Anything unusual (errors, a write already waiting) takes the full path.
    if (s == nullptr || s->send_error || is_closed() || s->write_op.active() || s->fin_requested ||
        s->send_done || conn_ == nullptr) {
        return std::nullopt;
    }
    if (data.empty()) return ok_status();
    if (s->end + data.size() > send_limit(*s)) return std::nullopt;
    s->sbuf.append(data.data(), data.size());
    s->end += data.size();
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
    Stream* s = find(id);
    s->read_op.arm(std::move(handler), std::move(hook), strand_);
    s->rdata = buffer.data();
    s->rlen = buffer.size();
    s->rfilled = 0;
    s->read_op.on_cancel([w = weak_from_this(), id] {
        auto self = w.lock();
        Stream* st = self ? self->find(id) : nullptr;
        if (st != nullptr) self->fail_read(*st, Error("read cancelled"));
    });
}

void QuicConn::consumed(Stream& s, std::size_t n) {
    if (n == 0 || conn_ == nullptr || state_ >= State::Closing) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
}

void QuicConn::complete_read(Stream& s) {
    if (!s.read_op.active()) return;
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

void QuicConn::finish_receive() {
    if (conn_ != nullptr) {
        ngtcp2_conn_stat cs{};
        ngtcp2_conn_get_conn_stat(conn_, &cs);
        if (cs.congestion_recovery_start_ts != last_recovery_start_ &&
            cs.congestion_recovery_start_ts != UINT64_MAX) {
            last_recovery_start_ = cs.congestion_recovery_start_ts;
            ++counters_.congestion_events;
        }
    }
    for (const auto id : ready_reads_) {
        Stream* s = find(id);
        if (s == nullptr || !s->read_ready) continue;
        s->read_ready = false;
        if (s->read_op.active() && s->rfilled > 0) complete_read(*s);
    }
    ready_reads_.clear();
}

void QuicConn::discard_received(Stream& s) {
    const std::size_t n = s.rbuf.size();
    s.rbuf.clear();
    if (n > 0 && conn_ != nullptr && state_ < State::Closing) ngtcp2_conn_extend_max_offset(conn_, n);
}

void QuicConn::reset_stream(std::int64_t id, std::uint64_t code) {
    Stream* s = find(id);
    if (s == nullptr || s->send_done) return;
    if (conn_ != nullptr && state_ < State::Closing) {
        ngtcp2_conn_shutdown_stream_write(conn_, id, code);
        schedule_write();
    }
    // ngtcp2 forgets unacknowledged data on reset, so the bytes can go.
    s->sbuf.clear();
    on_write_shut(*s, Error("the stream was reset"));
    maybe_erase(*s);
}

void QuicConn::stop_stream(std::int64_t id, std::uint64_t code) {
    Stream* s = find(id);
    if (s == nullptr || s->recv_error || s->fin_received) return;
    if (conn_ != nullptr && state_ < State::Closing) {
        ngtcp2_conn_shutdown_stream_read(conn_, id, code);
        schedule_write();
    }
    discard_received(*s);
    s->recv_error = Error("the stream was stopped");
    fail_read(*s, *s->recv_error);
}

void QuicConn::release_half(std::int64_t id, bool send) {
    Stream* s = find(id);
    if (s == nullptr) return;
    if (send) {
        s->send_released = true;
        if (!s->send_done && !s->fin_requested) reset_stream(id, 0);
        if ((s = find(id)) == nullptr) return;
    } else {
        s->recv_released = true;
        if (!s->recv_error && !s->fin_received) stop_stream(id, 0);
        discard_received(*s);
    }
    maybe_erase(*s);
}

void QuicConn::maybe_erase(Stream& s) {
    if (!(s.send_released && s.recv_released)) return;
    if (!s.ng_closed && conn_ != nullptr) return;  // ngtcp2 may still read the send buffer
    dequeue(s);
    if (conn_ != nullptr) ngtcp2_conn_set_stream_user_data(conn_, s.id, nullptr);
    streams_.erase(s.id);
}

void QuicConn::collect_garbage() {
    if (!gc_pending_) return;
    gc_pending_ = false;
    std::vector<std::int64_t> ids;
    for (auto& [id, s] : streams_) {
        if (s->ng_closed && s->send_released && s->recv_released) ids.push_back(id);
    }
    for (const auto id : ids) {
        if (Stream* s = find(id)) maybe_erase(*s);
    }
}

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks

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
    if (s->recv_error || s->recv_released) {
        self->consumed(*s, len);
        return 0;
    }
    std::size_t used = 0;
    if (s->read_op.active() && s->rbuf.empty() && len > 0) {
        // Straight into the reader's buffer; the read completes when it is full or at the end
        // of this batch of packets.
        used = std::min(len, s->rlen - s->rfilled);
        std::memcpy(s->rdata + s->rfilled, data, used);
        s->rfilled += used;
        self->consumed(*s, used);
        if (s->rfilled == s->rlen) {
            self->complete_read(*s);
        } else if (!s->read_ready) {
            s->read_ready = true;
            self->ready_reads_.push_back(id);
        }
    }
    if (used < len) s->rbuf.append(data + used, len - used);
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) {
        s->fin_received = true;
        if (s->read_op.active() && s->rbuf.empty()) self->complete_read(*s);
    }
    return 0;
}

int QuicConn::cb_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
    QuicConn* self = self_of(user);
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    self->add_stream(id, false);
    self->incoming_.push_back(id);
    self->deliver_incoming();
    return 0;
}

int QuicConn::cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                              void* user, void* stream_user) {
    QuicConn* self = self_of(user);
    if (!ngtcp2_conn_is_local_stream(self->conn_, id) && ngtcp2_is_bidi_stream(id))
        ngtcp2_conn_extend_max_streams_bidi(self->conn_, 1);
    auto* s = static_cast<Stream*>(stream_user);
    if (s == nullptr) return 0;
    s->ng_closed = true;
    const bool app_error = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0;
    const std::string suffix = app_error ? " (code " + std::to_string(code) + ")" : "";
    // A clean close comes only once the peer acknowledged all we sent, FIN included. A FIN first sent
    // alone but retransmitted together with data is acknowledged without saying so, so this is the
    // reliable sign.
    if (!app_error && s->fin_sent) s->fin_acked = true;
    if (!s->send_done && !s->fin_acked) {
        self->on_write_shut(*s, Error("the stream was closed by the peer" + suffix));
    } else {
        self->dequeue(*s);
        s->send_done = true;
        self->check_finish(*s);
    }
    if (!s->fin_received && !s->recv_error) {
        s->recv_error = Error("the stream was closed by the peer" + suffix);
        if (s->rbuf.empty()) self->fail_read(*s, *s->recv_error);
    }
    self->gc_pending_ = true;
    return 0;
}

int QuicConn::cb_stream_reset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t code, void* user,
                              void* stream_user) {
    QuicConn* self = self_of(user);
    auto* s = static_cast<Stream*>(stream_user);
    if (s == nullptr || s->recv_error) return 0;
    self->discard_received(*s);
    s->recv_error = Error("the stream was reset by the peer (code " + std::to_string(code) + ")");
    self->fail_read(*s, *s->recv_error);
    return 0;
}

int QuicConn::cb_acked_stream_data_offset(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t len,
                                          void* user, void* stream_user) {
    QuicConn* self = self_of(user);
    auto* s = static_cast<Stream*>(stream_user);
    if (s == nullptr) return 0;
    if (len > 0 && offset + len > s->acked) {
        const std::uint64_t n = offset + len - std::max(offset, s->acked);
        s->sbuf.pop_front(static_cast<std::size_t>(n));
        s->acked += n;
    }
    // ngtcp2 reports an acknowledged frame that adds no new contiguous data only when it carried FIN.
    // Such a frame may be acknowledged before lost data ahead of it is, so remember it until the
    // data is all in.
    if (s->fin_sent && len == 0) s->fin_frame_acked = true;
    if (s->fin_sent && s->acked == s->end && (s->fin_frame_acked || !s->fin_in_empty_frame))
        s->fin_acked = true;
    self->pump_writer(*s);
    self->check_finish(*s);
    return 0;
}

int QuicConn::cb_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user) {
    QuicConn* self = self_of(user);
    if (!self->open_waiters_.empty()) {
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
    s->peer_limit = std::max(s->peer_limit, max_data);
    s->flow_blocked = false;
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
    self_of(user)->stateless_reset_ = true;
    return 0;
}

int QuicConn::cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                       void* user) {
    QuicConn* self = self_of(user);
    cid->datalen = cidlen;
    randombytes_buf(cid->data, cidlen);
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
