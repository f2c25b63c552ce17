// The endpoint's relays and paths: joining relays, relay frames in and out, path messages, and
// the I/O that PathManager asks for (pings, offers, route changes, restart probes).

#include <sodium.h>

#include <algorithm>
#include <array>

#include "transport/endpoint_core.hpp"
#include "transport/interface_addresses.hpp"
#include "transport/path_trace.hpp"
#include "transport/relay/relay_bundle.hpp"
#include "transport/relay/relay_client.hpp"

namespace orvik::transport::detail {

using udp = asio::ip::udp;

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
    rc.carrier = config_.relay_carrier;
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
    // The relay may now be reached by another carrier: packet size and pacing follow it.
    for (const auto& [ptr, conn] : conns_) {
        const Route& r = conn->route();
        if (r.kind == PathInfo::Kind::Relay && r.relay_url == url && conn->state() < QuicConn::State::Closing)
            conn->set_route(relay_route(url, r.peer));
    }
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
    // A new process (or the first one seen) may not know our connections or attempts.
    for (const auto* nodes : {&work.restarted, &work.first_instance}) {
        for (const auto& node : *nodes) {
            probe_connections(node);
            redial_unheard(node);
        }
    }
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
    return relay_route(url, node);
}

Route EndpointCore::relay_route(const std::string& url, const NodeId& node) const {
    Route route{PathInfo::Kind::Relay, {}, 0, url, node};
    if (auto it = relays_.find(url); it != relays_.end() && it->second->on_udp()) {
        route.relay_datagrams = true;
        route.relay_loopback = it->second->udp_loopback();
    }
    return route;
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

void EndpointCore::redial_unheard(const NodeId& node) {
    // The node's process answered a ping. An attempt it never answered went to a dead process (or
    // was lost) and would otherwise wait out its handshake retransmission backoff, seconds on end;
    // a fresh one reaches the live process now. A young attempt may still be in flight: left alone.
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::uint64_t> redial;
    for (auto& [id, op] : connects_) {
        if (op.plan.node != node || !op.attempt || op.attempt->heard_from_peer() ||
            now - op.attempt_started < kUnheardAttemptAge)
            continue;
        path_trace("redial node=%s", short_id(node).c_str());
        auto attempt = std::move(op.attempt);  // first, so its end does not count as a failure
        attempt->abandon();
        redial.push_back(id);
    }
    for (const auto id : redial) asio::post(strand_, [self = shared_from_this(), id] { self->try_dial(id); });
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

std::vector<std::shared_ptr<relay::RelayClient>> EndpointCore::relay_clients() const {
    std::vector<std::shared_ptr<relay::RelayClient>> clients;
    for (const auto& [url, client] : relays_) clients.push_back(client);
    return clients;
}

}  // namespace orvik::transport::detail
