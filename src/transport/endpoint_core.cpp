/*
 * Runs an endpoint on one strand: it sorts incoming packets to connections, queues what a full
 * socket refuses, and carries connects and accepts to their results. A datagram passes from
 * on_readable to on_packet, which finds its connection, admits a new one or answers with a reset;
 * flush_touched then lets the connections it reached write. A connect is an entry in connects_
 * that try_dial gives one attempt at a time and that on_established or on_ended finishes, redials
 * or fails. The tables have no lock, so apart from setup and teardown they belong to the strand.
 */
#include "transport/endpoint_core.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "transport/path_trace.hpp"
#include "transport/relay/relay_client.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace orvik::transport::detail {

using udp = asio::ip::udp;

namespace {

// Pending operations live in our own tables, not in Asio's queues, so Asio cannot destroy them
// when the io_context goes away; a waiting coroutine that holds its endpoint would keep itself
// and the endpoint alive forever. This service is told of the shutdown and drops them.
class TransportService : public asio::execution_context::service {
public:
    // Asio identifies a service type by this member, and use_service does not compile without it.
    static inline asio::execution_context::id id;
    explicit TransportService(asio::execution_context& ctx) : service(ctx) {}

    void add(const std::shared_ptr<EndpointCore>& ep) {
        std::lock_guard lock(mutex_);
        // Dropping expired entries here keeps the list from growing with every endpoint a
        // long-running process opens and closes. The pointers are weak so that the service does
        // not keep endpoints alive.
        std::erase_if(endpoints_, [](const auto& w) { return w.expired(); });
        endpoints_.push_back(ep);
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<EndpointCore>> all;
        {
            std::lock_guard lock(mutex_);
            // The list is taken out under the lock but worked through without it: shutdown_now
            // drops handlers and the coroutines behind them, and their destructors must not run
            // while mutex_ is held.
            all.swap(endpoints_);
        }
        for (auto& w : all) {
            // The locked pointer keeps the core alive for the whole call, even when shutdown_now
            // drops the references that pending operations held.
            if (auto ep = w.lock()) ep->shutdown_now();
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<EndpointCore>> endpoints_;
};

}  // namespace

// path_timer_ is built from strand_, so strand_ has to be declared before it in the class. Its
// handlers then run on the strand like the rest.
EndpointCore::EndpointCore(asio::any_io_executor executor, EndpointConfig config)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      config_(std::move(config)),
      path_timer_(strand_) {}

// Runs once the last shared reference is gone, so nothing called from here may use
// shared_from_this. The tables with extra references to connections are emptied before conns_.
EndpointCore::~EndpointCore() {
    for (auto& [url, client] : relays_) client->close();
    for (auto& s : sockets_) {
        boost::system::error_code ignored;
        // The overload with an error code is used so that a failing close does not throw out of
        // the destructor.
        s->socket().close(ignored);
    }
    touched_.clear();
    tx_waiters_.clear();
    accept_queue_.clear();
    connects_.clear();
    by_cid_.clear();
    conns_.clear();
}

// A failure at any step returns an error and drops ep, whose destructor closes the sockets opened
// so far.
Result<std::shared_ptr<EndpointCore>> EndpointCore::create(asio::any_io_executor executor,
                                                           EndpointConfig config) {
    // sodium_init returns 1 when the library is already initialised, so only a negative value is a
    // failure.
    if (sodium_init() < 0) return Error("libsodium cannot start");
    std::shared_ptr<EndpointCore> ep(new EndpointCore(executor, std::move(config)));
    asio::use_service<TransportService>(asio::query(executor, asio::execution::context)).add(ep);

    auto tls = TlsContext::create(ep->config_.identity);
    if (!tls) return std::move(tls).error().context("cannot set up TLS");
    ep->tls_ = std::move(*tls);

    // Reset tokens come from the node key, so a host restarted with the same key still
    // recognises (and resets) connections of its previous run.
    ep->reset_ = std::make_unique<StatelessReset>(ep->config_.identity.seed());
    // Remote peers have a say in the connection ids that get looked up. A random key for each
    // endpoint keeps them from predicting how the ids spread over the table.
    CidHash hash;
    randombytes_buf(hash.key.data(), hash.key.size());
    // A map's hash function is fixed when it is built, so the map is replaced as a whole. This
    // must happen while it is still empty, before the first packet can add an id.
    ep->by_cid_ = decltype(ep->by_cid_)(64, hash);

    std::vector<udp::endpoint> binds;
    // A configured address is the only socket and has to open. Otherwise port 0 lets the system
    // choose, so the IPv4 and IPv6 sockets may end up on different ports.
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
        // Both lists grow together, so an index means the same socket in each. Source::socket and
        // Route::socket are such indexes into sockets_, and the order must not change afterwards.
        ep->local_endpoints_.push_back((*sock)->local());
        ep->sockets_.push_back(std::move(*sock));
    }
    ep->tx_buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(ep->tx_buffer_size());
    ep->path_crypto_ = std::make_unique<PathCrypto>(ep->config_.identity);
    randombytes_buf(&ep->instance_, sizeof(ep->instance_));
    // The URLs are checked while create can still return an error; the posted start_relays has no
    // caller to report to.
    for (const auto& url : ep->config_.relay_urls) {
        if (auto st = relay::parse_relay_url(url); !st) return std::move(st).error().context("bad relay URL");
    }
    // Receiving starts after the buffers, keys and tables are ready, because a packet may be
    // handled on another thread as soon as the first wait is armed.
    for (std::size_t i = 0; i < ep->sockets_.size(); ++i) ep->start_receive(i);
    asio::post(ep->strand_, [ep] { ep->start_relays(ep->config_.relay_urls); });
    return ep;
}

// ---------------------------------------------------------------------------------------------
// Receiving

void EndpointCore::start_receive(std::size_t index) {
    // The handler owns a reference to the core, so an armed wait keeps the endpoint alive. Closing
    // the socket ends the wait with an error and releases that reference.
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
    // The number of rounds is limited so that a busy socket cannot hold the strand for good.
    // Datagrams left over are picked up by the wait armed at the end, after other queued work has
    // had its turn.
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
        // Done per batch and not per datagram: a connection that received 20 packets in the batch
        // answers them in one write pass.
        flush_touched();
        // A batch that is not full means the socket has been drained, which saves a further
        // receive call that would find nothing.
        if (ec || n < kRecvBatch) break;
    }
    if (!closed_) start_receive(index);
}

void EndpointCore::on_packet(const Source& src, const std::uint8_t* data, std::size_t len, ngtcp2_tstamp ts) {
    ngtcp2_version_cid vc{};
    // A short header does not carry the length of its connection id. The decoder has to be told,
    // so the ids issued here must be kConnectionIdLength bytes long.
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kConnectionIdLength);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        // A client pads its first datagram to at least this size, so a shorter one is no attempt
        // to connect and gets no answer. The limit also keeps small packets from drawing larger
        // replies.
        if (config_.accept_incoming && len >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) send_version_negotiation(src, vc);
        return;
    }
    // Ids longer than ngtcp2 supports are turned away before a CidKey is built from them.
    if (rv != 0 || vc.dcidlen > NGTCP2_MAX_CIDLEN) return;
    auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen));
    if (it != by_cid_.end()) {
        const std::shared_ptr<QuicConn>& conn = it->second;
        // touched_ takes its own reference before on_datagram runs, so the connection survives
        // even if the packet leads to its table entry being erased. The search starts at the back
        // because packets tend to arrive in runs for the same connection.
        if (std::find(touched_.rbegin(), touched_.rend(), conn) == touched_.rend()) touched_.push_back(conn);
        conn->on_datagram(data, len, ts);
        return;
    }
    // The top bit marks a long header. With an unknown id this can be the first packet of a new
    // connection; an endpoint that does not accept connections drops it.
    if ((data[0] & 0x80) != 0) {
        if (config_.accept_incoming) accept_initial(src, data, len, ts);
        return;
    }
    // A stateless reset carries no connection id of ours, only the peer's token at its end; the
    // connections to that peer check it (ngtcp2 does, when the packet fails to decrypt).
    std::vector<std::shared_ptr<QuicConn>> peers;
    // The matches are collected first, since on_datagram could end a connection and change conns_
    // in the middle of the walk.
    for (const auto& [ptr, conn] : conns_) {
        if (conn->state() != QuicConn::State::Established) continue;
        const Route& r = conn->route();
        // Through a relay the sender is known by its node id, whichever route the connection uses
        // now. A direct packet has to match both the local socket and the remote address of the
        // route.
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

// len is passed as the segment size too, so the buffer goes out as a single datagram. The result
// of a direct send is ignored: if the socket is full, the reply is lost and not queued.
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
    const HandshakeGate::Sender sender = gate_sender(src);
    const HandshakeGate::Decision decision = gate_.check(hd, sender, ts);
    // A Retry creates no connection. The client has to come back with the token, and only an
    // admitted packet gets further than this.
    if (decision.verdict == HandshakeGate::Verdict::Retry) {
        std::array<std::uint8_t, 256> buf{};
        if (const std::size_t n = gate_.write_retry(buf, hd, src.from, ts)) reply(src, buf.data(), n);
        return;
    }
    if (decision.verdict != HandshakeGate::Verdict::Admit) return;
    // After a Retry the client's original connection id and its token have to reach the new
    // connection. They are passed as a pointer to this local, so make_server must copy what it
    // wants to keep.
    std::optional<QuicConn::RetryProof> proof;
    if (decision.original_dcid) proof = QuicConn::RetryProof{*decision.original_dcid, hd.token};
    Route route;
    if (src.relay_url != nullptr) {
        route = relay_route(*src.relay_url, src.node);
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
    // Counts the handshake as open until gate_.over, which on_established calls on success and
    // retire calls in any case. over therefore has to accept a connection it has already been told
    // about.
    gate_.opened(conn->get(), sender);
    // The raw pointer is the key so that callbacks given only a QuicConn& can find the owning
    // shared pointer.
    conns_[conn->get()] = *conn;
    touched_.push_back(*conn);
    (*conn)->on_datagram(data, len, ts);
}

// A relayed packet has no useful UDP source, so such senders are told apart by node id and direct
// ones by address.
HandshakeGate::Sender EndpointCore::gate_sender(const Source& src) {
    if (src.relay_url != nullptr) return HandshakeGate::Sender{{}, src.node};
    return HandshakeGate::Sender{src.from, std::nullopt};
}

void EndpointCore::flush_touched() {
    // The index and the size read anew on each pass let a connection added to touched_ during the
    // loop be served too, even if the vector reallocates.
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
    // The spare bits in the first byte of a version negotiation packet carry no meaning and are
    // filled at random.
    randombytes_buf(&unused, 1);
    // The ids are swapped: the client's source id becomes the destination of the answer, which is
    // how the client recognises it.
    const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid,
                                                                vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) reply(src, buf.data(), static_cast<std::size_t>(n));
}

// ---------------------------------------------------------------------------------------------
// Sending

bool EndpointCore::send(const Route& route, const std::uint8_t* data, std::size_t len, std::size_t segment) {
    // True means the core is done with the data, sent or lost, and QUIC's own recovery deals with
    // losses. False means a copy was queued and will still be sent, so the caller must not send it
    // again and should pause until it is woken through wait_tx.
    if (route.kind == PathInfo::Kind::Relay) {
        relay_send(route.relay_url, route.peer, data, len, segment);
        return true;  // a full relay queue drops packets, as a full network would
    }
    if (route.kind != PathInfo::Kind::Direct || route.socket >= sockets_.size())
        return true;  // no way out: lost
    // While one batch waits, later ones line up behind it to keep their order. The flag covers all
    // sockets together, so a full IPv6 socket holds back IPv4 batches too.
    if (tx_blocked_) {
        // The offset is read before the bytes are appended: with 3000 bytes pending, a batch of
        // 1200 gets offset 3000 and the buffer grows to 4200. Offsets stay right when the vector
        // reallocates, where pointers would not.
        pending_batches_.push_back(PendingBatch{route, pending_bytes_.size(), len, segment});
        pending_bytes_.insert(pending_bytes_.end(), data, data + len);
        return false;
    }
    const auto r = sockets_[route.socket]->send(route.direct, data, len, segment);
    if (r != UdpSocket::SendResult::Blocked) return true;
    pending_batches_.push_back(PendingBatch{route, pending_bytes_.size(), len, segment});
    pending_bytes_.insert(pending_bytes_.end(), data, data + len);
    tx_blocked_ = true;
    // Reached only when tx_blocked_ was false until now, so no second write wait is armed
    // alongside the first.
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
    // Suppose batches sit at offsets 0, 1200 and 2400 and the second one blocks. Then done is 1
    // and skip is 1200, the first 1200 bytes are removed, and the remaining offsets become 0 and
    // 1200.
    if (done < pending_batches_.size()) {
        // The socket and the offset must be read before the erase, which shifts the batches and
        // would make done point at another one.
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
    // This has to be cleared before the waiters write, or send would only queue their packets
    // again.
    tx_blocked_ = false;
    // The list is moved out first because a write pass may fill the socket again and call wait_tx,
    // which adds to tx_waiters_ while this loop runs.
    auto waiters = std::move(tx_waiters_);
    tx_waiters_.clear();
    for (auto& c : waiters) c->write_pass();
}

void EndpointCore::wait_tx(std::shared_ptr<QuicConn> conn) {
    // A connection is listed once, however often it asks, and so gets one write pass when the
    // socket has room again.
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
        // An id may have been assigned to another connection since, because add_cid overwrites.
        // Only entries that still lead to this connection are removed.
        if (it != by_cid_.end() && it->second.get() == &conn) by_cid_.erase(it);
    }
    gate_.over(&conn);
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
    // The addresses are learned before the plan is made and before the connect has an entry, so
    // wake_connects inside this call cannot dial it yet.
    add_node_addr(addr);
    const std::uint64_t id = ++next_connect_id_;
    ConnectOp& op = connects_[id];
    op.plan = dialer_.plan(addr, std::move(alpn), std::chrono::steady_clock::now());
    // The handler is armed before the first dial, since try_dial can fail the connect at once and
    // then needs something to complete.
    op.op.arm(std::move(handler), std::move(hook), strand_);
    // The callback keeps an id and a weak pointer. The operation is stored inside the core, so a
    // strong pointer would form a cycle, and a late cancel simply finds no entry.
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
    // Repeated attempts walk the usable addresses in turn: with A, B and C they are tried as A, B,
    // C, A. An address that no local socket can reach is passed over.
    const auto addr =
        dialer_.next_direct(op.plan, [&](const udp::endpoint& a) { return socket_for(a).has_value(); });
    if (!addr) return std::nullopt;
    // socket_for has a value here because next_direct returned only an address that passed the
    // same test.
    return Route{PathInfo::Kind::Direct, *addr, *socket_for(*addr), {}};
}

void EndpointCore::try_dial(std::uint64_t op_id) {
    auto it = connects_.find(op_id);
    // An existing attempt stops this call, so a connect has one attempt at a time. Posted redials
    // and wake-ups may therefore come late or twice without harm.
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
    // The attempt is recorded before the first write. If that write ends the connection, on_ended
    // must find it here to retry or fail the connect. The entry may be gone afterwards, so op must
    // not be used after write_pass.
    op.attempt = *conn;
    op.attempt_started = std::chrono::steady_clock::now();
    conns_[conn->get()] = *conn;
    (*conn)->write_pass();
}

void EndpointCore::wake_connects(const std::function<bool(const NodeId&)>& wanted) {
    // Ids are collected first because try_dial can fail a connect and erase it from connects_. One
    // that vanishes in the meantime is skipped by the lookup in try_dial.
    std::vector<std::uint64_t> waiting;
    for (const auto& [id, op] : connects_) {
        if (!op.attempt && wanted(op.plan.node)) waiting.push_back(id);
    }
    for (const auto id : waiting) try_dial(id);
}

void EndpointCore::fail_connect(std::uint64_t op_id, Error error) {
    auto it = connects_.find(op_id);
    // A connect that has already finished has no entry, so a cancel that arrives after the result
    // does nothing.
    if (it == connects_.end()) return;
    auto attempt = std::move(it->second.attempt);
    auto op = std::move(it->second.op);
    // The entry goes before the handler completes and the attempt is abandoned. When the attempt
    // then ends, on_ended finds no connect and neither redials nor reports a second result.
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
    std::vector<udp::endpoint> candidates;
    // known is the merged entry, so addresses learned earlier are pinged along with the new ones.
    // Those without a matching local socket are left out.
    for (const auto& d : known.direct) {
        if (socket_for(d)) candidates.push_back(d);
    }
    // A node known by direct addresses alone (a LAN beacon) is pinged too: the pongs are how a
    // restart of its process is seen before the next keep-alive.
    if ((!known.relay_urls.empty() || !candidates.empty()) && !closed_) {
        start_relays(known.relay_urls);
        PathManager::Work work;
        paths_.dialled(addr.id, candidates, now, work);
        do_path_work(work);
        arm_path_timer();
    }
    wake_connects(addr.id);
}

// The handle holds strong references to the connection and the core, so both last as long as the
// user keeps a Connection or one of its streams.
Connection EndpointCore::make_connection(const std::shared_ptr<QuicConn>& conn) {
    auto handle = std::make_shared<ConnHandle>();
    handle->ep = shared_from_this();
    handle->conn = conn;
    return Connection(std::move(handle));
}

void EndpointCore::on_established(QuicConn& conn) {
    // count comes first because operator[] would insert an empty entry for an unknown connection.
    auto self = conns_.count(&conn) ? conns_[&conn] : nullptr;
    if (!self) return;
    // The relay vouched for the sender of the first packet; the handshake proved a key. They must
    // be the same node, or path messages for one would steer the other's packets.
    if (conn.route().kind == PathInfo::Kind::Relay &&
        !node_id_equal(conn.route().peer, conn.remote_node_id())) {
        gate_.over(&conn);
        conn.close_local(0, "relayed by another node than the one that shook hands");
        return;
    }
    // The path may have changed during the handshake, for example when a direct address has been
    // validated while the packets went through a relay.
    if (auto route = managed_route(conn.remote_node_id())) conn.set_route(*route);
    path_trace("established node=%s server=%d via=%s", short_id(conn.remote_node_id()).c_str(),
               conn.is_server() ? 1 : 0, kind_text(conn.route().kind));
    if (!conn.is_server()) {
        auto it = connects_.find(conn.connect_id());
        // The connect may have been cancelled in the meantime or moved on to another attempt; then
        // nobody is left to take this connection.
        if (it == connects_.end() || it->second.attempt != self) {
            conn.close_local(0, "connect cancelled");
            return;
        }
        auto op = std::move(it->second.op);
        // Once the entry is erased, a later end of the connection no longer concerns the connect.
        // From here conns_ and the user's handle keep it alive.
        connects_.erase(it);
        op.complete(make_connection(self));
        return;
    }
    gate_.over(&conn);
    // Waiters are served first and in order of arrival, and a connection is queued only when there
    // are none. As start_accept empties the queue before it waits, waiters and queued connections
    // do not pile up side by side.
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
        // A connection that ends before anyone accepts it leaves the queue, so accept does not
        // hand out a dead one and its place in the backlog is free again.
        accept_queue_.erase(std::remove_if(accept_queue_.begin(), accept_queue_.end(),
                                           [&](const auto& c) { return c.get() == &conn; }),
                            accept_queue_.end());
        return;
    }
    auto it = connects_.find(conn.connect_id());
    if (it == connects_.end() || it->second.attempt.get() != &conn) return;
    // Clearing the attempt is what allows try_dial to start another one for this connect.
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
    // Only a direct route has an address to blame. A mismatch on a relay route goes on to the
    // final failure at the end.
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
        // Taken off the queue before it is handed over, so the same connection cannot be accepted
        // twice.
        auto conn = std::move(accept_queue_.front());
        accept_queue_.pop_front();
        return complete_now<Result<Connection>>(std::move(handler), make_connection(conn), strand_);
    }
    auto& entry = accept_waiters_.add(std::move(handler), std::move(hook), strand_);
    // The waiter is cancelled by id and not by position, because others may have left the queue by
    // then. The weak pointer avoids a cycle with the core that stores the waiter.
    entry.op.on_cancel([w = weak_from_this(), id = entry.id] {
        if (auto self = w.lock())
            self->accept_waiters_.cancel(id, Result<Connection>(Error("accept cancelled")));
    });
}

void EndpointCore::close_all() {
    if (closed_) return;
    std::vector<std::uint64_t> ops;
    // The ids are copied because fail_connect erases from the map. Connects fail before the
    // connections close, so the closing attempts find no entry and their callers get this error.
    for (const auto& [id, op] : connects_) ops.push_back(id);
    for (const auto id : ops) fail_connect(id, Error("the endpoint is closed"));
    accept_waiters_.complete_all([] { return Result<Connection>(Error("the endpoint is closed")); });
    std::vector<std::shared_ptr<QuicConn>> all;
    // The copy is needed because retire erases from conns_, and it keeps the connections alive
    // until the end of this function.
    for (const auto& [ptr, conn] : conns_) all.push_back(conn);
    // The connections write their close while the sockets are still open. Whatever a full socket
    // refuses is queued for flush_pending_now.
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
    // Closing the sockets also ends the armed waits, whose handlers hold references to the core
    // and would keep it alive.
    for (auto& s : sockets_) {
        boost::system::error_code ignored;
        s->socket().close(ignored);
    }
}

// Sends the queue directly and blocks the strand for up to about limit. Waiting for on_writable
// would not work here, as its handlers return once closed_ is set.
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
        // The deadline is shared by the whole queue: with a limit of 50 ms and 30 ms spent, the
        // next wait gets 20 ms. The cast rounds down, so less than a millisecond counts as no time
        // left.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        sock.wait_writable(left);
    }
    // Batches that did not get out in time are dropped with the rest of the queue.
    pending_batches_.clear();
    pending_bytes_.clear();
    tx_blocked_ = false;
}

// Used when the io_context is going away and handlers can no longer run. Operations are therefore
// abandoned and not completed, and connections send no close.
void EndpointCore::shutdown_now() {
    closed_ = true;
    for (auto& [url, client] : relays_) client->close();
    relays_.clear();
    for (auto& [id, op] : connects_) op.op.abandon();
    // The connections move to a local map, so the members are already empty if tearing one down
    // calls back into the core, and the objects live until the loop has finished.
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
    // Counts every unfinished connect, those with an attempt under way as well as those waiting
    // for an address.
    s.waiting_connects = connects_.size();
    return s;
}

}  // namespace orvik::transport::detail
