/*
 * Sets up a QUIC connection on ngtcp2 and GnuTLS, feeds it incoming datagrams and runs its timer.
 * The factories make_client and make_server build the ngtcp2 object first, attach a TLS session to
 * it, and register the connection ids last, which lets packets be routed to it. From then on
 * on_datagram and on_timer drive state_ forward, handing over to the write pass or to the closing
 * functions. This work belongs on the endpoint's strand, so the handle destructors post there
 * instead of calling in directly.
 */
#include "transport/quic_conn.hpp"

#include <gnutls/gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace orvik::transport::detail {
namespace {

// The congestion controller of a connection that starts on a direct path across a network.
constexpr ngtcp2_cc_algo kPacedCongestionControl = NGTCP2_CC_ALGO_BBR2;

// TLS alert certificate_required (RFC 8446).
constexpr std::uint8_t kAlertCertificateRequired = 116;

// ngtcp2's own protocol trace on stderr, for debugging (ORVIK_QUIC_TRACE=1).
void trace_printf(void*, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    // ngtcp2 hands over its log lines without a line ending.
    std::fputc('\n', stderr);
}

// `paced`: the connection starts on a direct path across a network (see QuicConn::pace_).
void fill_settings(ngtcp2_settings& s, const EndpointConfig& cfg, ngtcp2_duration handshake_timeout,
                   bool paced) {
    // The defaults must come first: they overwrite the whole struct, so a field set earlier would
    // be lost.
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ns();
    // ngtcp2 fills whatever buffer it is given up to this size; write_pass gives each path its own.
    s.max_tx_udp_payload_size = kLargeUdpPayload;
    // Without this ngtcp2 holds its packets to a cautious 1200 bytes until path probing allows
    // more, however large the buffer.
    s.no_tx_udp_payload_size_shaping = 1;
    // These two are ceilings for window growth. Taking the larger value keeps a ceiling from
    // falling below the initial window that fill_params announces when the configured window
    // exceeds the constant.
    s.max_stream_window = std::max(kMaxStreamReceiveWindow, cfg.stream_receive_window);
    s.max_window = std::max(kMaxConnectionReceiveWindow, cfg.connection_receive_window);
    s.handshake_timeout = handshake_timeout;
    // Chosen across emulated links (bench/wan_bench): Cubic reads random loss as congestion and
    // filled a fifth to two fifths of a long or lossy line, where BBRv2 filled most of it. Loopback
    // and relayed paths (carried by TCP) keep Cubic and their cost per byte.
    s.cc_algo = paced ? kPacedCongestionControl : NGTCP2_CC_ALGO_CUBIC;
    // Only the presence of the variable counts, so an empty value or 0 turns the trace on as well.
    if (std::getenv("ORVIK_QUIC_TRACE") != nullptr) {
        s.log_printf = trace_printf;
    }
}

void fill_params(ngtcp2_transport_params& p, const EndpointConfig& cfg) {
    ngtcp2_transport_params_default(&p);
    // "Local" covers streams we open and "remote" those the peer opens; both get the same receive
    // window. The zero limits for unidirectional streams mean the peer can open none.
    p.initial_max_stream_data_bidi_local = cfg.stream_receive_window;
    p.initial_max_stream_data_bidi_remote = cfg.stream_receive_window;
    p.initial_max_stream_data_uni = 0;
    p.initial_max_data = cfg.connection_receive_window;
    p.initial_max_streams_bidi = cfg.peer_bidi_streams;
    p.initial_max_streams_uni = 0;
    // ngtcp2 counts in nanoseconds: 30000 ms becomes 30000 * 1000000 = 30000000000.
    p.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    p.max_udp_payload_size = kMaxUdpPayload;
    // ngtcp2 only ever sees our fixed made-up path; path changes happen below it.
    p.disable_active_migration = 1;
    // Peers keep the QUIC bit set: a greased first byte can look like the start of a path message.
    p.grease_quic_bit = 0;
}

}  // namespace

ngtcp2_tstamp now_ns() {
    // steady_clock is CLOCK_MONOTONIC on Linux.
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

ConnHandle::~ConnHandle() {
    if (!conn || !ep) return;
    // The last copy may be dropped on another thread, hence the post. The lambda holds its own
    // references because this object is gone by the time it runs.
    asio::post(ep->strand(), [conn = conn, ep = ep] { conn->release_handle(); });
}

HalfRef::~HalfRef() {
    if (!conn || !conn->conn) return;
    // Holding the whole ConnHandle, not just the connection, fixes the order: the handle cannot be
    // destroyed, and so cannot post release_handle, before this half has been released.
    asio::post(conn->ep->strand(), [c = conn, id = id, send = send] { c->conn->release_half(id, send); });
}

// ---------------------------------------------------------------------------------------------
// Construction

QuicConn::QuicConn(ConnOwner& ep, bool server, Route route)
    : ep_(ep), server_(server), strand_(ep.strand()), timer_(ep.strand()) {
    apply_route(std::move(route));
    // The TLS glue asks for the ngtcp2 object through this callback when it needs it, so the
    // reference can be set up now although conn_ is still null.
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
        return static_cast<TlsPeer*>(ref->user_data)->tls_ngtcp2_conn();
    };
    // The pointer travels as void*, so it must go in as exactly the type the callback casts back
    // to. QuicConn has two bases, and storing a plain QuicConn* could yield a wrong address.
    conn_ref_.user_data = static_cast<TlsPeer*>(this);
    // A fixed made-up path: ngtcp2 must never see the real addresses change (see path_route.hpp).
    path_local_ = asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 1);
    path_remote_ = asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 2);
    // path_ points into this object's own endpoint members, so a QuicConn must stay at one address
    // for its whole life.
    path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(path_local_.data());
    path_.local.addrlen = static_cast<ngtcp2_socklen>(path_local_.size());
    path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(path_remote_.data());
    path_.remote.addrlen = static_cast<ngtcp2_socklen>(path_remote_.size());
}

QuicConn::~QuicConn() {
    release();
}

// A client knows from the start whom it dialled. A server prefers the key shown in the handshake;
// before that it can only report the peer named by a relay route, and on a direct route nothing.
std::optional<NodeId> QuicConn::peer() const {
    if (!server_) return expected_peer_;
    if (have_remote_id_) return remote_id_;
    if (route_.route().kind == PathInfo::Kind::Relay) return route_.route().peer;
    return std::nullopt;
}

Result<std::shared_ptr<QuicConn>> QuicConn::make_client(ConnOwner& ep, const ClientSetup& setup,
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
    fill_settings(settings, ep.config(), ngtcp2_ns(kHandshakeAttemptTimeout), c->pace_);
    ngtcp2_transport_params params;
    fill_params(params, ep.config());
    const int rv =
        ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &c->path_, NGTCP2_PROTO_VER_V1, &callbacks(false),
                               &settings, &params, nullptr, static_cast<TlsPeer*>(c.get()));
    // An early return here or below drops the only reference, and the destructor then calls
    // release(). No id has been registered yet, so the endpoint has nothing to undo.
    if (rv != 0) return Error(std::string("cannot create QUIC connection: ") + ngtcp2_strerror(rv));
    auto session = ep.tls().new_session(false, &c->conn_ref_, {setup.alpn});
    if (!session) return std::move(session).error();
    c->tls_ = *session;
    ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);
    // Zero leaves keep-alive off.
    if (ep.config().keep_alive.count() > 0)
        ngtcp2_conn_set_keep_alive_timeout(c->conn_, ngtcp2_ns(ep.config().keep_alive));
    const CidKey key(scid);
    ep.add_cid(key, c);
    c->cids_.push_back(key);
    return c;
}

Result<std::shared_ptr<QuicConn>> QuicConn::make_server(ConnOwner& ep, const ngtcp2_pkt_hd& hd, Route route,
                                                        const RetryProof* retry) {
    std::shared_ptr<QuicConn> c(new QuicConn(ep, true, std::move(route)));
    ngtcp2_cid scid{};
    scid.datalen = kConnectionIdLength;
    randombytes_buf(scid.data, scid.datalen);
    ngtcp2_settings settings;
    fill_settings(settings, ep.config(), ngtcp2_ns(kServerHandshakeTimeout), c->pace_);
    ngtcp2_transport_params params;
    fill_params(params, ep.config());
    // The client compares these ids with what it saw and fails the handshake on a mismatch. Say it
    // first sent to id A and our Retry named B: its next Initial arrives with hd.dcid = B, so
    // original_dcid must be A, taken from the token, and retry_scid B. Without a Retry, hd.dcid is
    // already the original.
    params.original_dcid = hd.dcid;
    if (retry != nullptr) {
        params.original_dcid = retry->original_dcid;
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
        settings.token = retry->token;  // the address is validated: no amplification limit
    }
    // Only a server may send this parameter. The token belongs to scid, so it has to be computed
    // from the same id that is passed to ngtcp2 below.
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
        ngtcp2_conn_set_keep_alive_timeout(c->conn_, ngtcp2_ns(ep.config().keep_alive));
    // Both ids are routed here: the client keeps sending to the id it chose, or got from the
    // Retry, until it has learnt scid from our first reply.
    for (const CidKey key : {CidKey(hd.dcid), CidKey(scid)}) {
        ep.add_cid(key, c);
        c->cids_.push_back(key);
    }
    return c;
}

ConnectionStats QuicConn::stats() const {
    ConnectionStats s = counters_;
    s.datagram_size = payload_;
    // After release() only the counters and the datagram size are left to report.
    if (conn_ == nullptr) return s;
    ngtcp2_conn_stat cs{};
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    s.cwnd = cs.cwnd;
    s.ssthresh = cs.ssthresh;
    s.bytes_in_flight = cs.bytes_in_flight;
    s.smoothed_rtt = std::chrono::microseconds(cs.smoothed_rtt / NGTCP2_MICROSECONDS);
    // ngtcp2 keeps UINT64_MAX here until the first RTT sample; that is shown as 0. A sample of
    // 25000000 ns becomes 25000 µs.
    s.min_rtt = std::chrono::microseconds(cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt / NGTCP2_MICROSECONDS);
    s.latest_rtt = std::chrono::microseconds(cs.latest_rtt / NGTCP2_MICROSECONDS);
    s.pto_count = cs.pto_count;
    return s;
}

// ---------------------------------------------------------------------------------------------
// TLS peer check

bool QuicConn::tls_accept_peer_key(const NodeId& key) {
    // A server takes whichever key the client presents and records it. A client insists on the
    // node it dialled; on a mismatch have_remote_id_ stays false and the stored error explains the
    // failed handshake.
    if (!server_ && !node_id_equal(key, expected_peer_)) {
        handshake_error_ = Error(ErrorKind::peer_key_mismatch, std::string(kPeerKeyMismatch));
        return false;
    }
    remote_id_ = key;
    have_remote_id_ = true;
    return true;
}

void QuicConn::tls_peer_key_unusable(std::string why) {
    handshake_error_ = Error(std::move(why));
}

// ---------------------------------------------------------------------------------------------
// Receiving

void QuicConn::on_datagram(const std::uint8_t* data, std::size_t len, ngtcp2_tstamp ts) {
    // While closing, a late packet is answered with our close packet again, since the peer may
    // have missed it. While draining, QUIC forbids sending anything.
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
    rx_since_stop_sending_try_ = true;
    ++counters_.packets_received;
    if (rv != 0) {
        handle_read_error(rv);
        return;
    }
    // The completion is handled only now, after ngtcp2_conn_read_pkt has returned, because
    // on_handshake_completed may close the connection and ngtcp2 must not be asked to write
    // packets from inside its own callbacks.
    if (handshake_event_) {
        handshake_event_ = false;
        on_handshake_completed();
    }
    collect_garbage();
}

void QuicConn::on_handshake_completed() {
    if (!server_) {
        // The client requires the one protocol it offered; the server adopts whichever was
        // negotiated from its list.
        if (negotiated_alpn(tls_) != alpn_) {
            close_with_alert(kAlertNoApplicationProtocol, Error("peer does not speak ALPN " + alpn_));
            return;
        }
    } else {
        alpn_ = negotiated_alpn(tls_);
    }
    if (!have_remote_id_) {
        close_with_alert(kAlertCertificateRequired,
                         handshake_error_.value_or(Error("peer presented no key")));
        return;
    }
    handshake_done_ = true;
    // Set before the owner is told, so that on_established already sees an established connection.
    state_ = State::Established;
    ep_.on_established(*this);
}

void QuicConn::raise_peer_limits(std::uint64_t streams, std::uint64_t bytes) {
    // The comparison relies on the order of State: Closing, Draining and Closed come after the two
    // live states.
    if (conn_ == nullptr || state_ >= State::Closing) return;
    if (streams > 0) ngtcp2_conn_extend_max_streams_bidi(conn_, streams);
    if (bytes > 0) ngtcp2_conn_extend_max_offset(conn_, bytes);
    // The new limits reach the peer only in a packet, so a write is requested.
    schedule_write();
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
    // Replacing a wait cannot recall a handler that is already queued. The old one carries the
    // previous number, sees the mismatch and leaves timer_armed_ alone, which now describes the
    // newer wait.
    const std::uint64_t gen = ++timer_gen_;
    // This works because now_ns() counts from the epoch of steady_clock.
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(when)));
    timer_.async_wait(
        [self = shared_from_this(), ep = ep_.keep_alive(), gen](const boost::system::error_code&) {
            if (gen != self->timer_gen_) return;
            self->timer_armed_ = false;
            ++self->counters_.timer_wakeups;
            self->on_timer();
        });
}

void QuicConn::on_timer() {
    if (state_ == State::Closing || state_ == State::Draining) {
        const ngtcp2_tstamp now = now_ns();
        // Once the connection has ended, ngtcp2's own expiry is no longer consulted; closing_
        // alone decides when to wake and when the endpoint may forget the connection.
        if (!closing_ || closing_->over(now)) {
            ep_.retire(*this);
            return;
        }
        // The peer may have heard nothing of our close (lost, or it sends nothing that we could
        // answer): say it again, at growing gaps, until the closing period ends.
        if (state_ == State::Closing && closing_->repeat_due(now)) send_close_again();
        arm_timer_at(closing_->next_wakeup());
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
        // ngtcp2_conn_handle_expiry only updates state, such as marking packets lost; the
        // resulting retransmissions and probes leave in the write pass.
        write_pass();
        return;
    }
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        // Waiters are told before retire, which frees the ngtcp2 and TLS state. The failure counts
        // as retryable only if the handshake had not finished.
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

}  // namespace orvik::transport::detail
