#include "transport/endpoint_core.hpp"

#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "transport/interface_addresses.hpp"
#include "transport/path_trace.hpp"
#include "transport/relay/relay_bundle.hpp"
#include "transport/relay/relay_client.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace orvik::transport::detail {

using udp = asio::ip::udp;

namespace {

// Short forms for the path trace.
std::string short_id(const NodeId& id) {
    return node_id_hex(id).substr(0, 8);
}
std::string addr_text(const udp::endpoint& a) {
    return a.address().to_string() + ":" + std::to_string(a.port());
}
const char* kind_text(PathInfo::Kind k) {
    return k == PathInfo::Kind::Direct ? "direct" : k == PathInfo::Kind::Relay ? "relay" : "none";
}

// Pending operations live in our own tables, not in Asio's queues, so Asio cannot destroy them
// when the io_context goes away; a waiting coroutine that holds its endpoint would keep itself
// and the endpoint alive forever. This service is told of the shutdown and drops them.
class TransportService : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit TransportService(asio::execution_context& ctx) : service(ctx) {}

    void add(const std::shared_ptr<EndpointCore>& ep) {
        std::lock_guard lock(mutex_);
        std::erase_if(endpoints_, [](const auto& w) { return w.expired(); });
        endpoints_.push_back(ep);
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<EndpointCore>> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(endpoints_);
        }
        for (auto& w : all) {
            if (auto ep = w.lock()) ep->shutdown_now();
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<EndpointCore>> endpoints_;
};

}  // namespace

EndpointCore::EndpointCore(asio::any_io_executor executor, EndpointConfig config)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      config_(std::move(config)),
      path_timer_(strand_) {}

EndpointCore::~EndpointCore() {
    for (auto& [url, client] : relays_) client->close();
    for (auto& s : sockets_) {
        boost::system::error_code ignored;
        s->socket().close(ignored);
    }
    touched_.clear();
    tx_waiters_.clear();
    accept_queue_.clear();
    connects_.clear();
    by_cid_.clear();
    conns_.clear();
    sodium_memzero(retry_secret_.data(), retry_secret_.size());
}

Result<std::shared_ptr<EndpointCore>> EndpointCore::create(asio::any_io_executor executor,
                                                           EndpointConfig config) {
    if (sodium_init() < 0) return Error("libsodium cannot start");
    std::shared_ptr<EndpointCore> ep(new EndpointCore(executor, std::move(config)));
    asio::use_service<TransportService>(asio::query(executor, asio::execution::context)).add(ep);

    auto tls = TlsContext::create(ep->config_.identity);
    if (!tls) return std::move(tls).error().context("cannot set up TLS");
    ep->tls_ = std::move(*tls);

    // Reset tokens come from the node key, so a host restarted with the same key still
    // recognises (and resets) connections of its previous run.
    ep->reset_ = std::make_unique<StatelessReset>(ep->config_.identity.seed());
    // Retry tokens only need to outlive one round trip of this process.
    randombytes_buf(ep->retry_secret_.data(), ep->retry_secret_.size());
    CidHash hash;
    randombytes_buf(hash.key.data(), hash.key.size());
    ep->by_cid_ = decltype(ep->by_cid_)(64, hash);

    std::vector<udp::endpoint> binds;
    if (ep->config_.bind) {
        binds.push_back(*ep->config_.bind);
    } else {
        binds.emplace_back(asio::ip::address_v4::any(), 0);
        if (!ep->config_.ipv4_only) binds.emplace_back(asio::ip::address_v6::any(), 0);
    }
    for (const auto& b : binds) {
        auto sock = UdpSocket::open(ep->strand_, b);
        if (!sock) {
            // The default IPv6 socket is optional: a system without IPv6 still gets an endpoint.
            if (!ep->config_.bind && b.address().is_v6()) continue;
            return std::move(sock).error();
        }
        ep->local_endpoints_.push_back((*sock)->local());
        ep->sockets_.push_back(std::move(*sock));
    }
    ep->tx_buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(ep->tx_buffer_size());
    ep->path_crypto_ = std::make_unique<PathCrypto>(ep->config_.identity);
    randombytes_buf(&ep->instance_, sizeof(ep->instance_));
    for (const auto& url : ep->config_.relay_urls) {
        if (auto st = relay::parse_relay_url(url); !st) return std::move(st).error().context("bad relay URL");
    }
    for (std::size_t i = 0; i < ep->sockets_.size(); ++i) ep->start_receive(i);
    asio::post(ep->strand_, [ep] { ep->start_relays(ep->config_.relay_urls); });
    return ep;
}

// ---------------------------------------------------------------------------------------------
// Receiving

void EndpointCore::start_receive(std::size_t index) {
    sockets_[index]->socket().async_wait(
        udp::socket::wait_read, [self = shared_from_this(), index](const boost::system::error_code& ec) {
            if (ec || self->closed_) return;
            self->on_readable(index);
        });
}

void EndpointCore::on_readable(std::size_t index) {
    UdpSocket& sock = *sockets_[index];
    Source src;
    src.socket = index;
    for (int round = 0; round < kMaxRecvRounds && !closed_; ++round) {
        std::error_code ec;
        const ngtcp2_tstamp ts = now_ns();
        const std::size_t n = sock.receive(
            [&](const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
                src.from = from;
                // The whole magic, not its first byte: a QUIC short header may start with 0x00
                // too (fixed bit greased, spin and protected bits zero). Taken for broken path
                // messages, a few percent of packets were lost, and congestion control backed off.
                if (is_path_message(std::span(data, len))) {
                    on_path_message(src, std::span(data, len));
                } else {
                    on_packet(src, data, len, ts);
                }
            },
            ec);
        flush_touched();
        if (ec || n < kRecvBatch) break;
    }
    if (!closed_) start_receive(index);
}

void EndpointCore::on_packet(const Source& src, const std::uint8_t* data, std::size_t len, ngtcp2_tstamp ts) {
    ngtcp2_version_cid vc{};
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kConnectionIdLength);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        if (config_.accept_incoming && len >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) send_version_negotiation(src, vc);
        return;
    }
    if (rv != 0 || vc.dcidlen > NGTCP2_MAX_CIDLEN) return;
    auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen));
    if (it != by_cid_.end()) {
        const std::shared_ptr<QuicConn>& conn = it->second;
        if (std::find(touched_.rbegin(), touched_.rend(), conn) == touched_.rend()) touched_.push_back(conn);
        conn->on_datagram(data, len, ts);
        return;
    }
    if ((data[0] & 0x80) != 0) {
        if (config_.accept_incoming) accept_initial(src, data, len, ts);
        return;
    }
    // A stateless reset carries no connection id of ours, only the peer's token at its end; the
    // connections to that peer check it (ngtcp2 does, when the packet fails to decrypt).
    std::vector<std::shared_ptr<QuicConn>> peers;
    for (const auto& [ptr, conn] : conns_) {
        if (conn->state() != QuicConn::State::Established) continue;
        const Route& r = conn->route();
        const bool same = src.relay_url != nullptr ? conn->peer() == std::optional<NodeId>(src.node)
                                                   : r.kind == PathInfo::Kind::Direct &&
                                                         r.socket == src.socket && r.direct == src.from;
        if (same) peers.push_back(conn);
    }
    bool was_reset = false;
    for (const auto& conn : peers) {
        if (std::find(touched_.begin(), touched_.end(), conn) == touched_.end()) touched_.push_back(conn);
        conn->on_datagram(data, len, ts);
        was_reset = was_reset || conn->ended_by_stateless_reset();
    }
    // Otherwise it is a packet for a connection we forgot: tell the sender so at once. Resets
    // shrink with every answer, so two endpoints cannot keep this going.
    if (!was_reset) send_stateless_reset(src, vc.dcid, vc.dcidlen, len);
}

void EndpointCore::reply(const Source& src, const std::uint8_t* data, std::size_t len) {
    if (src.relay_url != nullptr) {
        relay_send(*src.relay_url, src.node, data, len, len);
    } else {
        sockets_[src.socket]->send(src.from, data, len, len);
    }
}

void EndpointCore::accept_initial(const Source& src, const std::uint8_t* data, std::size_t len,
                                  ngtcp2_tstamp ts) {
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    const bool relayed = src.relay_url != nullptr;
    const std::string source = handshake_source(src);
    // A client that answered our Retry proved it receives at its address.
    std::optional<QuicConn::RetryProof> proof;
    if (!relayed && hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        ngtcp2_cid original{};
        if (ngtcp2_crypto_verify_retry_token(
                &original, hd.token.base, hd.token.len, retry_secret_.data(), retry_secret_.size(),
                hd.version, src.from.data(), static_cast<ngtcp2_socklen>(src.from.size()), &hd.dcid,
                static_cast<ngtcp2_duration>(std::chrono::nanoseconds(kRetryTokenLifetime).count()), ts) != 0)
            return;  // forged, stale or for another address
        proof = QuicConn::RetryProof{original, hd.token};
    }
    auto pending = pending_by_source_.find(source);
    const std::size_t from_source = pending == pending_by_source_.end() ? 0 : pending->second;
    // Under pressure, or from an address that already has handshakes open, a UDP sender first
    // proves its address with a Retry, which costs us no state. A relay has already proven the
    // sender's node id, so relayed Initials only meet the per-node limit.
    if (!relayed && !proof &&
        (handshake_sources_.size() >= kRetryAbovePendingHandshakes ||
         from_source >= kMaxUnvalidatedHandshakesPerAddress)) {
        send_retry(src, hd, ts);
        return;
    }
    if (handshake_sources_.size() >= kMaxPendingHandshakes) return;
    if (from_source >= (relayed ? kMaxPendingHandshakesPerNode : kMaxPendingHandshakesPerAddress)) return;
    Route route;
    if (src.relay_url != nullptr) {
        route = Route{PathInfo::Kind::Relay, {}, 0, *src.relay_url, src.node};
        // Known from now on, so its pings can show us a way back to it. Our addresses go to it
        // right after our handshake answer (which leaves in this wake-up's write pass), not at the
        // next tick: its own offer left with its first packet and reached us while it was a
        // stranger (dropped), and until a direct path answers, a restart of ours is seen only by
        // its next keep-alive.
        if (paths_.met_through_relay(src.node, *src.relay_url, std::chrono::steady_clock::now())) {
            asio::post(strand_, [self = shared_from_this(), node = src.node] {
                if (!self->closed_) self->send_offer(node);
            });
            arm_path_timer();
        }
    } else {
        route = Route{PathInfo::Kind::Direct, src.from, src.socket, {}, {}};
    }
    auto conn = QuicConn::make_server(*this, hd, std::move(route), proof ? &*proof : nullptr);
    if (!conn) return;
    handshake_sources_[conn->get()] = source;
    ++pending_by_source_[source];
    conns_[conn->get()] = *conn;
    touched_.push_back(*conn);
    (*conn)->on_datagram(data, len, ts);
}

std::string EndpointCore::handshake_source(const Source& src) {
    std::string key;
    if (src.relay_url != nullptr) {
        key.push_back('n');
        key.append(src.node.begin(), src.node.end());
        return key;
    }
    // The address without the port: one host cannot escape the limit by using many ports.
    key.push_back('a');
    const auto& a = src.from.address();
    const auto bytes = a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes()
                                 : a.to_v6().to_bytes();
    key.append(bytes.begin(), bytes.end());
    return key;
}

void EndpointCore::handshake_over(QuicConn& conn) {
    auto it = handshake_sources_.find(&conn);
    if (it == handshake_sources_.end()) return;
    if (auto pending = pending_by_source_.find(it->second); pending != pending_by_source_.end()) {
        if (--pending->second == 0) pending_by_source_.erase(pending);
    }
    handshake_sources_.erase(it);
}

void EndpointCore::send_retry(const Source& src, const ngtcp2_pkt_hd& hd, ngtcp2_tstamp ts) {
    // Retries answer Initials of at least 1200 bytes with about a tenth of that: no amplifier,
    // and no state kept until the client comes back with the token.
    ngtcp2_cid retry_scid{};
    retry_scid.datalen = kConnectionIdLength;
    randombytes_buf(retry_scid.data, retry_scid.datalen);
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
    const ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
        token.data(), retry_secret_.data(), retry_secret_.size(), hd.version, src.from.data(),
        static_cast<ngtcp2_socklen>(src.from.size()), &retry_scid, &hd.dcid, ts);
    if (tokenlen < 0) return;
    std::array<std::uint8_t, 256> buf{};
    const ngtcp2_ssize n =
        ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &retry_scid, &hd.dcid,
                                  token.data(), static_cast<std::size_t>(tokenlen));
    if (n > 0) reply(src, buf.data(), static_cast<std::size_t>(n));
}

void EndpointCore::flush_touched() {
    for (std::size_t i = 0; i < touched_.size(); ++i) {
        touched_[i]->finish_receive();
        touched_[i]->write_pass();
    }
    touched_.clear();
}

void EndpointCore::send_stateless_reset(const Source& src, const std::uint8_t* dcid, std::size_t dcidlen,
                                        std::size_t pktlen) {
    std::array<std::uint8_t, 64> buf{};
    const std::size_t n = reset_->answer(buf, {dcid, dcidlen}, pktlen, now_ns());
    if (n > 0) reply(src, buf.data(), n);
}

void EndpointCore::send_version_negotiation(const Source& src, const ngtcp2_version_cid& vc) {
    std::array<std::uint8_t, 256> buf{};
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    randombytes_buf(&unused, 1);
    const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid,
                                                                vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) reply(src, buf.data(), static_cast<std::size_t>(n));
}

// ---------------------------------------------------------------------------------------------
// Sending

bool EndpointCore::send(const Route& route, const std::uint8_t* data, std::size_t len, std::size_t segment) {
    if (route.kind == PathInfo::Kind::Relay) {
        relay_send(route.relay_url, route.peer, data, len, segment);
        return true;  // a full relay queue drops packets, as a full network would
    }
    if (route.kind != PathInfo::Kind::Direct || route.socket >= sockets_.size())
        return true;  // no way out: lost
    if (tx_blocked_) {
        pending_batches_.push_back(PendingBatch{route, pending_bytes_.size(), len, segment});
        pending_bytes_.insert(pending_bytes_.end(), data, data + len);
        return false;
    }
    const auto r = sockets_[route.socket]->send(route.direct, data, len, segment);
    if (r != UdpSocket::SendResult::Blocked) return true;
    pending_batches_.push_back(PendingBatch{route, pending_bytes_.size(), len, segment});
    pending_bytes_.insert(pending_bytes_.end(), data, data + len);
    tx_blocked_ = true;
    sockets_[route.socket]->socket().async_wait(
        udp::socket::wait_write, [self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || self->closed_) return;
            self->on_writable();
        });
    return false;
}

void EndpointCore::on_writable() {
    std::size_t done = 0;
    for (; done < pending_batches_.size(); ++done) {
        const PendingBatch& b = pending_batches_[done];
        const auto r = sockets_[b.route.socket]->send(b.route.direct, pending_bytes_.data() + b.offset, b.len,
                                                      b.segment);
        if (r == UdpSocket::SendResult::Blocked) break;
    }
    if (done < pending_batches_.size()) {
        const std::size_t socket = pending_batches_[done].route.socket;
        const std::size_t skip = pending_batches_[done].offset;
        pending_batches_.erase(pending_batches_.begin(),
                               pending_batches_.begin() + static_cast<std::ptrdiff_t>(done));
        pending_bytes_.erase(pending_bytes_.begin(),
                             pending_bytes_.begin() + static_cast<std::ptrdiff_t>(skip));
        for (auto& b : pending_batches_) b.offset -= skip;
        sockets_[socket]->socket().async_wait(
            udp::socket::wait_write, [self = shared_from_this()](const boost::system::error_code& ec) {
                if (ec || self->closed_) return;
                self->on_writable();
            });
        return;
    }
    pending_batches_.clear();
    pending_bytes_.clear();
    tx_blocked_ = false;
    auto waiters = std::move(tx_waiters_);
    tx_waiters_.clear();
    for (auto& c : waiters) c->write_pass();
}

void EndpointCore::wait_tx(std::shared_ptr<QuicConn> conn) {
    if (std::find(tx_waiters_.begin(), tx_waiters_.end(), conn) == tx_waiters_.end())
        tx_waiters_.push_back(std::move(conn));
}

// ---------------------------------------------------------------------------------------------
// Connection ids

void EndpointCore::add_cid(const CidKey& cid, const std::shared_ptr<QuicConn>& conn) {
    by_cid_[cid] = conn;
}

void EndpointCore::remove_cid(const CidKey& cid) {
    by_cid_.erase(cid);
}

void EndpointCore::reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const {
    reset_->token(cid, token);
}

void EndpointCore::retire(QuicConn& conn) {
    for (const auto& cid : conn.cids()) {
        auto it = by_cid_.find(cid);
        if (it != by_cid_.end() && it->second.get() == &conn) by_cid_.erase(it);
    }
    handshake_over(conn);
    auto keep = conns_.count(&conn) ? conns_[&conn] : nullptr;  // `conn` must outlive this call
    conns_.erase(&conn);
    conn.release();
}

// ---------------------------------------------------------------------------------------------
// Dialing

void EndpointCore::start_connect(NodeAddr addr, std::string alpn, ConnHandler handler,
                                 std::shared_ptr<CancelHook> hook) {
    if (closed_)
        return complete_now<Result<Connection>>(std::move(handler), Error("the endpoint is closed"), strand_);
    if (alpn.empty())
        return complete_now<Result<Connection>>(std::move(handler), Error("no ALPN given"), strand_);
    add_node_addr(addr);
    const std::uint64_t id = ++next_connect_id_;
    ConnectOp& op = connects_[id];
    op.plan = dialer_.plan(addr, std::move(alpn), std::chrono::steady_clock::now());
    op.op.arm(std::move(handler), std::move(hook), strand_);
    op.op.on_cancel([w = weak_from_this(), id] {
        if (auto self = w.lock()) self->cancel_connect(id);
    });
    try_dial(id);
}

std::optional<Route> EndpointCore::pick_route(ConnectOp& op) {
    const NodeAddr* known = dialer_.find(op.plan.node);
    if (known == nullptr) return std::nullopt;
    // With a relay known, dial through it (or a direct path already validated); never blindly.
    if (!known->relay_urls.empty()) return managed_route(op.plan.node);
    const auto addr =
        dialer_.next_direct(op.plan, [&](const udp::endpoint& a) { return socket_for(a).has_value(); });
    if (!addr) return std::nullopt;
    return Route{PathInfo::Kind::Direct, *addr, *socket_for(*addr), {}};
}

void EndpointCore::try_dial(std::uint64_t op_id) {
    auto it = connects_.find(op_id);
    if (it == connects_.end() || it->second.attempt || closed_) return;
    ConnectOp& op = it->second;
    auto route = pick_route(op);
    if (!route) {
        if (auto error = dialer_.give_up(op.plan, std::chrono::steady_clock::now()))
            return fail_connect(op_id, std::move(*error));
        // add_node_addr brings us back; a refused connect also gives up in time.
        if (const auto at = Dialer::give_up_at(op.plan); at && !op.give_up_timer) {
            op.give_up_timer = std::make_unique<asio::steady_timer>(strand_, *at);
            op.give_up_timer->async_wait([w = weak_from_this(), op_id](const boost::system::error_code& ec) {
                auto self = w.lock();
                if (ec || !self) return;
                auto it = self->connects_.find(op_id);
                if (it == self->connects_.end()) return;
                it->second.give_up_timer.reset();
                self->try_dial(op_id);
            });
        }
        return;
    }
    path_trace(
        "dial node=%s via=%s %s", short_id(op.plan.node).c_str(), kind_text(route->kind),
        route->kind == PathInfo::Kind::Direct ? addr_text(route->direct).c_str() : route->relay_url.c_str());
    auto conn = QuicConn::make_client(*this, QuicConn::ClientSetup{op.plan.node, op.plan.alpn, op_id},
                                      std::move(*route));
    if (!conn) return fail_connect(op_id, std::move(conn).error());
    op.attempt = *conn;
    conns_[conn->get()] = *conn;
    (*conn)->write_pass();
}

void EndpointCore::wake_connects(const std::function<bool(const NodeId&)>& wanted) {
    std::vector<std::uint64_t> waiting;
    for (const auto& [id, op] : connects_) {
        if (!op.attempt && wanted(op.plan.node)) waiting.push_back(id);
    }
    for (const auto id : waiting) try_dial(id);
}

void EndpointCore::fail_connect(std::uint64_t op_id, Error error) {
    auto it = connects_.find(op_id);
    if (it == connects_.end()) return;
    auto attempt = std::move(it->second.attempt);
    auto op = std::move(it->second.op);
    connects_.erase(it);
    op.complete(std::move(error));
    if (attempt) attempt->abandon();
}

void EndpointCore::cancel_connect(std::uint64_t op_id) {
    fail_connect(op_id, Error("connect cancelled"));
}

void EndpointCore::add_node_addr(const NodeAddr& addr) {
    const auto now = std::chrono::steady_clock::now();
    const NodeAddr& known = dialer_.learn(addr, now);
    if (!known.relay_urls.empty() && !closed_) {
        start_relays(known.relay_urls);
        std::vector<udp::endpoint> candidates;
        for (const auto& d : known.direct) {
            if (socket_for(d)) candidates.push_back(d);
        }
        PathManager::Work work;
        paths_.dialled(addr.id, candidates, now, work);
        do_path_work(work);
        arm_path_timer();
    }
    wake_connects(addr.id);
}

Connection EndpointCore::make_connection(const std::shared_ptr<QuicConn>& conn) {
    auto handle = std::make_shared<ConnHandle>();
    handle->ep = shared_from_this();
    handle->conn = conn;
    return Connection(std::move(handle));
}

void EndpointCore::on_established(QuicConn& conn) {
    auto self = conns_.count(&conn) ? conns_[&conn] : nullptr;
    if (!self) return;
    // The relay vouched for the sender of the first packet; the handshake proved a key. They must
    // be the same node, or path messages for one would steer the other's packets.
    if (conn.route().kind == PathInfo::Kind::Relay &&
        !node_id_equal(conn.route().peer, conn.remote_node_id())) {
        handshake_over(conn);
        conn.close_local(0, "relayed by another node than the one that shook hands");
        return;
    }
    if (auto route = managed_route(conn.remote_node_id())) conn.set_route(*route);
    path_trace("established node=%s server=%d via=%s", short_id(conn.remote_node_id()).c_str(),
               conn.is_server() ? 1 : 0, kind_text(conn.route().kind));
    if (!conn.is_server()) {
        auto it = connects_.find(conn.connect_id());
        if (it == connects_.end() || it->second.attempt != self) {
            conn.close_local(0, "connect cancelled");
            return;
        }
        auto op = std::move(it->second.op);
        connects_.erase(it);
        op.complete(make_connection(self));
        return;
    }
    handshake_over(conn);
    if (!accept_waiters_.empty()) {
        accept_waiters_.front().op.complete(make_connection(self));
        accept_waiters_.pop_front();
    } else if (accept_queue_.size() < kMaxAcceptBacklog) {
        accept_queue_.push_back(self);
    } else {
        conn.close_local(0, "too many connections waiting to be accepted");
    }
}

void EndpointCore::on_ended(QuicConn& conn) {
    if (path_trace_on() && conn.close_info())
        path_trace("ended server=%d handshake_done=%d %s", conn.is_server() ? 1 : 0,
                   conn.handshake_done() ? 1 : 0, describe(*conn.close_info()).c_str());
    if (conn.is_server()) {
        accept_queue_.erase(std::remove_if(accept_queue_.begin(), accept_queue_.end(),
                                           [&](const auto& c) { return c.get() == &conn; }),
                            accept_queue_.end());
        return;
    }
    auto it = connects_.find(conn.connect_id());
    if (it == connects_.end() || it->second.attempt.get() != &conn) return;
    it->second.attempt.reset();
    if (conn.handshake_done()) return;
    if (conn.failure_retryable() && !closed_) {
        // Start over after this call unwinds; the old attempt is being torn down right now.
        asio::post(strand_, [self = shared_from_this(), id = it->first] { self->try_dial(id); });
        return;
    }
    // Another key at a direct address (a stale or forged announcement): that address is no way to
    // the node, but the others and the relays may still be.
    const auto& failure = conn.failure();
    if (failure && Dialer::is_key_mismatch(*failure) && conn.route().kind == PathInfo::Kind::Direct &&
        !closed_) {
        dialer_.refuse(it->second.plan, conn.route().direct, *failure, std::chrono::steady_clock::now());
        // On with the next address after this call unwinds; the refused attempt is being torn down.
        asio::post(strand_, [self = shared_from_this(), id = it->first] { self->try_dial(id); });
        return;
    }
    fail_connect(it->first, conn.failure().value_or(Error("connect failed")));
}

// ---------------------------------------------------------------------------------------------
// Accepting and closing

void EndpointCore::start_accept(ConnHandler handler, std::shared_ptr<CancelHook> hook) {
    if (closed_)
        return complete_now<Result<Connection>>(std::move(handler), Error("the endpoint is closed"), strand_);
    if (!config_.accept_incoming)
        return complete_now<Result<Connection>>(std::move(handler),
                                                Error("the endpoint does not accept connections"), strand_);
    if (!accept_queue_.empty()) {
        auto conn = std::move(accept_queue_.front());
        accept_queue_.pop_front();
        return complete_now<Result<Connection>>(std::move(handler), make_connection(conn), strand_);
    }
    auto& entry = accept_waiters_.add(std::move(handler), std::move(hook), strand_);
    entry.op.on_cancel([w = weak_from_this(), id = entry.id] {
        if (auto self = w.lock())
            self->accept_waiters_.cancel(id, Result<Connection>(Error("accept cancelled")));
    });
}

void EndpointCore::close_all() {
    if (closed_) return;
    std::vector<std::uint64_t> ops;
    for (const auto& [id, op] : connects_) ops.push_back(id);
    for (const auto id : ops) fail_connect(id, Error("the endpoint is closed"));
    accept_waiters_.complete_all([] { return Result<Connection>(Error("the endpoint is closed")); });
    std::vector<std::shared_ptr<QuicConn>> all;
    for (const auto& [ptr, conn] : conns_) all.push_back(conn);
    for (const auto& conn : all) conn->close_local(0, "endpoint closed");
    closed_ = true;
    for (const auto& conn : all) retire(*conn);
    for (auto& [url, client] : relays_) client->close();
    paths_.clear();
    path_timer_.cancel();
    accept_queue_.clear();
    tx_waiters_.clear();
    touched_.clear();
    // The closes just written may sit behind a full socket buffer: give them their way out.
    flush_pending_now(kCloseFlushLimit);
    for (auto& s : sockets_) {
        boost::system::error_code ignored;
        s->socket().close(ignored);
    }
}

void EndpointCore::flush_pending_now(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t done = 0;
    while (done < pending_batches_.size()) {
        const PendingBatch& b = pending_batches_[done];
        UdpSocket& sock = *sockets_[b.route.socket];
        if (sock.send(b.route.direct, pending_bytes_.data() + b.offset, b.len, b.segment) !=
            UdpSocket::SendResult::Blocked) {
            ++done;
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{sock.socket().native_handle(), POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
    pending_batches_.clear();
    pending_bytes_.clear();
    tx_blocked_ = false;
}

void EndpointCore::shutdown_now() {
    closed_ = true;
    for (auto& [url, client] : relays_) client->close();
    relays_.clear();
    for (auto& [id, op] : connects_) op.op.abandon();
    auto conns = std::move(conns_);
    conns_.clear();
    connects_.clear();
    accept_waiters_.abandon_all();
    accept_queue_.clear();
    touched_.clear();
    tx_waiters_.clear();
    by_cid_.clear();
    for (auto& [ptr, conn] : conns) conn->shutdown_now();
    conns.clear();
    for (auto& s : sockets_) {
        boost::system::error_code ignored;
        s->socket().close(ignored);
    }
}

EndpointStats EndpointCore::stats() const {
    EndpointStats s;
    s.connections = conns_.size();
    s.connection_ids = by_cid_.size();
    s.waiting_connects = connects_.size();
    return s;
}

// ---------------------------------------------------------------------------------------------
// Relays

void EndpointCore::start_relays(const std::vector<std::string>& urls) {
    for (const auto& url : urls) relay(url);
}

relay::RelayClient* EndpointCore::relay(const std::string& url) {
    if (auto it = relays_.find(url); it != relays_.end()) return it->second.get();
    if (closed_) return nullptr;
    relay::RelayClientConfig rc;
    rc.url = url;
    rc.node_id = node_id();
    rc.sign = [identity = config_.identity](std::span<const std::uint8_t> m) { return identity.sign(m); };
    rc.extra_ca_file = config_.relay_ca_file;
    auto client = relay::RelayClient::create(executor_, std::move(rc));
    if (!client) return nullptr;  // a malformed URL from an address: that relay is simply unusable
    auto [it, inserted] = relays_.emplace(url, std::move(*client));
    // Map keys never move and entries stay until the endpoint is gone, so handlers may point at them.
    const std::string* key = &it->first;
    std::weak_ptr<EndpointCore> weak = weak_from_this();
    it->second->on_datagram(
        [weak, key, inbox = relay_inbox_](const NodeId& src, std::span<const std::uint8_t> payload) {
            if (!inbox->push(key, src, payload)) return;
            if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->drain_relay_inbox(); });
        });
    it->second->on_connected([weak, key] {
        if (auto self = weak.lock())
            asio::post(self->strand_, [self, key] { self->on_relay_connected(*key); });
    });
    it->second->start();
    return it->second.get();
}

void EndpointCore::on_relay_connected(const std::string& url) {
    if (closed_) return;
    // Our observed address may be new, and offers sent while the relay was away are lost: offer
    // now, so the direct path is being validated while the handshake crosses the relay.
    const auto now = std::chrono::steady_clock::now();
    PathManager::Work work;
    for (const auto& node : paths_.nodes()) {
        if (relay_for(node) == url) paths_.relay_up(node, now, work);
    }
    do_path_work(work);
    wake_connects([this](const NodeId& node) { return paths_.knows(node); });
    arm_path_timer();
}

void EndpointCore::drain_relay_inbox() {
    relay_inbox_->take(relay_batch_);
    if (!closed_) {
        for (const auto& f : relay_batch_) on_relay_frame(*f.relay_url, f.src, f.bytes);
        flush_touched();
    }
    relay_inbox_->recycle(relay_batch_);
}

void EndpointCore::on_relay_frame(const std::string& url, const NodeId& src,
                                  std::span<const std::uint8_t> payload) {
    if (closed_ || payload.empty()) return;
    Source source;
    source.relay_url = &url;
    source.node = src;
    if (payload[0] == kPathMagic[0]) {
        on_path_message(source, payload);
        return;
    }
    if (payload[0] != relay::kBundleKind) return;
    const ngtcp2_tstamp ts = now_ns();
    relay::BundleReader packets(payload);
    while (const auto packet = packets.next()) on_packet(source, packet->data(), packet->size(), ts);
}

void EndpointCore::relay_send(const std::string& url, const NodeId& to, const std::uint8_t* data,
                              std::size_t len, std::size_t segment) {
    auto it = relays_.find(url);
    if (it == relays_.end() || segment == 0) return;
    it->second->send_packets(to, {data, len}, segment);
}

// ---------------------------------------------------------------------------------------------
// Paths

void EndpointCore::on_path_message(const Source& src, std::span<const std::uint8_t> data) {
    auto opened = path_crypto_->open(data);
    if (!opened) return;
    auto& [sender, message] = *opened;
    const bool relayed = src.relay_url != nullptr;
    if (relayed && !node_id_equal(sender, src.node)) return;  // the relay and the box disagree
    const auto now = std::chrono::steady_clock::now();
    PathManager::Work work;
    switch (message.type) {
        case PathMessage::Type::Ping: {
            if (relayed) return;  // pings test direct paths only
            // Anyone holding a key may ask whether we live here: the pong is no larger than the
            // ping and names nobody else. It also shows a peer whose connection we lost in a
            // restart that we are a new process (`instance`).
            PathMessage pong;
            pong.type = PathMessage::Type::Pong;
            pong.txid = message.txid;
            if (message.wants_instance) {
                pong.instance = instance_;
            } else {
                pong.observed = src.from;
            }
            const auto bytes = path_crypto_->seal(sender, pong);
            if (!bytes.empty())
                sockets_[src.socket]->send(src.from, bytes.data(), bytes.size(), bytes.size());
            paths_.on_ping(sender, src.from, peer_in_use(sender), now, work);
            break;
        }
        case PathMessage::Type::Pong:
            if (relayed) return;
            path_trace("pong node=%s from=%s instance=%llx", short_id(sender).c_str(),
                       addr_text(src.from).c_str(),
                       static_cast<unsigned long long>(message.instance.value_or(0)));
            paths_.on_pong(sender, message.txid, src.from, message.instance, now, work);
            break;
        case PathMessage::Type::Offer: {
            if (!relayed) return;
            std::vector<udp::endpoint> reachable;
            for (const auto& a : message.addrs) {
                if (socket_for(a)) reachable.push_back(a);
            }
            path_trace("offer node=%s addresses=%zu", short_id(sender).c_str(), reachable.size());
            paths_.on_offer(sender, *src.relay_url, reachable, peer_in_use(sender), now, work);
            arm_path_timer();
            break;
        }
    }
    do_path_work(work);
}

void EndpointCore::send_ping(const NodeId& node, const PeerPath::Ping& ping) {
    const auto socket = socket_for(ping.to);
    if (!socket) return;
    PathMessage m;
    m.type = PathMessage::Type::Ping;
    m.txid = ping.txid;
    m.wants_instance = true;
    const auto bytes = path_crypto_->seal(node, m);
    path_trace("ping node=%s to=%s", short_id(node).c_str(), addr_text(ping.to).c_str());
    if (!bytes.empty()) sockets_[*socket]->send(ping.to, bytes.data(), bytes.size(), bytes.size());
}

void EndpointCore::send_offer(const NodeId& node) {
    const std::string url = relay_for(node);
    auto it = relays_.find(url);
    if (it == relays_.end() || !it->second->is_connected()) return;  // due again at the next tick
    PathMessage m;
    m.type = PathMessage::Type::Offer;
    m.addrs = our_candidates();
    if (!m.addrs.empty()) {
        const auto bytes = path_crypto_->seal(node, m);
        if (!bytes.empty()) it->second->send(node, bytes);
    }
    paths_.offer_sent(node, std::chrono::steady_clock::now());
}

void EndpointCore::do_path_work(const PathManager::Work& work) {
    for (const auto& node : work.offers) send_offer(node);
    for (const auto& [node, ping] : work.pings) send_ping(node, ping);
    for (const auto& node : work.changed) apply_path(node);
    for (const auto& node : work.restarted) probe_connections(node);
    for (const auto& node : work.first_instance) probe_connections(node);
}

std::optional<std::size_t> EndpointCore::socket_for(const udp::endpoint& addr) const {
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
        if (sockets_[i]->is_v6() == addr.address().is_v6()) return i;
    }
    return std::nullopt;
}

std::vector<udp::endpoint> EndpointCore::our_candidates() const {
    std::vector<udp::endpoint> out;
    // `translated`: an address a NAT gave us, which never equals the address a socket is bound to.
    auto add = [&](const asio::ip::address& a, bool translated) {
        for (const auto& local : local_endpoints_) {
            if (local.address().is_v6() != a.is_v6()) continue;
            if (!translated && !local.address().is_unspecified() && local.address() != a) continue;
            const udp::endpoint ep(a, local.port());
            if (std::find(out.begin(), out.end(), ep) == out.end()) out.push_back(ep);
        }
    };
    const auto addresses = config_.candidate_addresses ? *config_.candidate_addresses : interface_addresses();
    for (const auto& a : addresses) add(a, false);
    if (config_.offer_observed_address) {
        // Behind a NAT that keeps source ports, this is where a peer's pings will find us.
        for (const auto& [url, client] : relays_) {
            if (auto seen = client->observed_address()) add(seen->address(), true);
        }
    }
    if (out.size() > kMaxOfferedAddresses) out.resize(kMaxOfferedAddresses);
    return out;
}

std::string EndpointCore::relay_for(const NodeId& node) const {
    if (const NodeAddr* known = dialer_.find(node); known != nullptr && !known->relay_urls.empty()) {
        for (const auto& url : known->relay_urls) {
            auto it = relays_.find(url);
            if (it != relays_.end() && it->second->is_connected()) return url;
        }
        return known->relay_urls.front();
    }
    return paths_.relay_url(node);
}

std::optional<Route> EndpointCore::managed_route(const NodeId& node) const {
    if (!paths_.knows(node)) return std::nullopt;
    if (const auto direct = paths_.direct(node)) {
        if (const auto socket = socket_for(*direct))
            return Route{PathInfo::Kind::Direct, *direct, *socket, {}, {}};
    }
    const std::string url = relay_for(node);
    auto relay_it = relays_.find(url);
    if (relay_it == relays_.end() || !relay_it->second->is_connected()) return std::nullopt;
    return Route{PathInfo::Kind::Relay, {}, 0, url, node};
}

void EndpointCore::apply_path(const NodeId& node) {
    if (path_trace_on()) {
        const auto route = managed_route(node);
        path_trace("path node=%s now=%s", short_id(node).c_str(),
                   route
                       ? (route->kind == PathInfo::Kind::Direct ? addr_text(route->direct).c_str() : "relay")
                       : "none");
    }
    if (auto route = managed_route(node)) {
        for (const auto& [ptr, conn] : conns_) {
            if (conn->peer() == std::optional<NodeId>(node) && conn->state() < QuicConn::State::Closing)
                conn->set_route(*route);
        }
    }
    wake_connects(node);
}

bool EndpointCore::peer_in_use(const NodeId& node) const {
    for (const auto& [id, op] : connects_) {
        if (op.plan.node == node) return true;
    }
    for (const auto& [ptr, conn] : conns_) {
        if (conn->state() < QuicConn::State::Closing && conn->peer() == std::optional<NodeId>(node))
            return true;
    }
    return false;
}

void EndpointCore::probe_connections(const NodeId& node) {
    // Nothing else would reach the peer's new process before the next keep-alive.
    std::array<std::uint8_t, kProbePacketBytes> packet{};
    for (const auto& [ptr, conn] : conns_) {
        if (conn->state() != QuicConn::State::Established || conn->peer() != std::optional<NodeId>(node))
            continue;
        ngtcp2_conn* ng = conn->tls_ngtcp2_conn();
        const ngtcp2_cid* dcid = ng != nullptr ? ngtcp2_conn_get_dcid(ng) : nullptr;
        if (dcid == nullptr || !write_reset_probe(packet, *dcid)) continue;
        path_trace("probe node=%s via=%s", short_id(node).c_str(), kind_text(conn->route().kind));
        send(conn->route(), packet.data(), packet.size(), packet.size());
    }
}

std::unordered_set<NodeId, NodeIdHash> EndpointCore::peers_in_use() const {
    std::unordered_set<NodeId, NodeIdHash> in_use;
    for (const auto& [id, op] : connects_) in_use.insert(op.plan.node);
    for (const auto& [ptr, conn] : conns_) {
        if (conn->state() >= QuicConn::State::Closing) continue;
        if (auto peer = conn->peer()) in_use.insert(*peer);
    }
    return in_use;
}

void EndpointCore::arm_path_timer() {
    if (path_timer_armed_ || closed_ || paths_.empty()) return;
    path_timer_armed_ = true;
    path_timer_.expires_after(kPathTick);
    path_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        self->path_timer_armed_ = false;
        if (ec || self->closed_) return;
        self->path_tick();
    });
}

void EndpointCore::path_tick() {
    PathManager::Work work;
    paths_.tick(peers_in_use(), std::chrono::steady_clock::now(), work);
    do_path_work(work);
    arm_path_timer();
}

}  // namespace orvik::transport::detail
