#include "transport/path_manager.hpp"

#include "transport/constants.hpp"

namespace orvik::transport::detail {

void PathManager::add_pings(const NodeId& node, Peer& peer, Time now, Work& out) {
    for (auto& ping : peer.path.due_pings(now)) out.pings.emplace_back(node, std::move(ping));
}

void PathManager::dialled(const NodeId& node, const std::vector<Address>& candidates, Time now, Work& out) {
    Peer& peer = peers_[node];
    peer.last_active = now;
    for (const auto& a : candidates) peer.path.add_candidate(a);
    // Start validating at once rather than at the next tick.
    if (peer.path.offer_due(now)) out.offers.push_back(node);
    add_pings(node, peer, now, out);
}

bool PathManager::met_through_relay(const NodeId& node, const std::string& relay_url, Time now) {
    if (peers_.count(node) != 0 || peers_.size() >= kMaxPeers) return false;
    Peer& peer = peers_[node];
    peer.path.relay_url = relay_url;
    peer.last_active = now;
    return true;
}

void PathManager::relay_up(const NodeId& node, Time now, Work& out) {
    auto it = peers_.find(node);
    if (it == peers_.end()) return;
    out.offers.push_back(node);
    add_pings(node, it->second, now, out);
}

void PathManager::on_ping(const NodeId& sender, const Address& from, bool in_use, Time now, Work& out) {
    // The peer reaches us from there, so we may reach it there too (this punches NATs). Only for a
    // peer we deal with: a stranger's pings must not make us send anywhere.
    auto it = peers_.find(sender);
    if (it == peers_.end() || !in_use || !it->second.path.add_candidate(from)) return;
    add_pings(sender, it->second, now, out);
}

void PathManager::on_pong(const NodeId& sender, const TxId& txid, const Address& from,
                          std::optional<std::uint64_t> instance, Time now, Work& out) {
    auto it = peers_.find(sender);
    if (it == peers_.end()) return;
    if (it->second.path.on_pong(txid, from, now, instance)) out.changed.push_back(sender);
    if (it->second.path.take_restart()) out.restarted.push_back(sender);
    if (it->second.path.take_first_instance()) out.first_instance.push_back(sender);
}

void PathManager::on_offer(const NodeId& sender, const std::string& relay_url,
                           const std::vector<Address>& addrs, bool in_use, Time now, Work& out) {
    // Addresses from a node we have no connection with and are not dialling are neither pinged nor
    // answered with ours: a stranger could otherwise point our pings anywhere and learn our addresses.
    if (!in_use) return;
    auto it = peers_.find(sender);
    if (it == peers_.end()) {
        if (peers_.size() >= kMaxPeers) return;
        it = peers_.emplace(sender, Peer{}).first;
        it->second.last_active = now;
    }
    Peer& peer = it->second;
    if (peer.path.relay_url.empty()) peer.path.relay_url = relay_url;
    for (const auto& a : addrs) peer.path.add_candidate(a);
    // Answer with our own addresses unless we just sent them; two offers never loop. The peer's
    // first offer is always answered: ours may have reached it before it knew us.
    const bool first = !std::exchange(peer.offer_seen, true);
    if (first || peer.path.offer_due(now) || !peer.path.offered_within(now, kPathTick * 4))
        out.offers.push_back(sender);
    add_pings(sender, peer, now, out);
}

void PathManager::offer_sent(const NodeId& node, Time now) {
    if (auto it = peers_.find(node); it != peers_.end()) it->second.path.offer_sent(now);
}

void PathManager::tick(const NodeSet& in_use, Time now, Work& out) {
    std::vector<NodeId> gone;
    for (auto& [node, peer] : peers_) {
        if (in_use.count(node) != 0) {
            peer.last_active = now;
        } else if (now - peer.last_active > kPeerLinger) {
            gone.push_back(node);
            continue;
        }
        if (peer.path.expire(now)) out.changed.push_back(node);
        add_pings(node, peer, now, out);
        if (peer.path.offer_due(now)) out.offers.push_back(node);
    }
    for (const auto& node : gone) peers_.erase(node);
}

std::vector<NodeId> PathManager::nodes() const {
    std::vector<NodeId> out;
    out.reserve(peers_.size());
    for (const auto& [node, peer] : peers_) out.push_back(node);
    return out;
}

std::optional<PathManager::Address> PathManager::direct(const NodeId& node) const {
    auto it = peers_.find(node);
    if (it == peers_.end()) return std::nullopt;
    return it->second.path.direct();
}

std::string PathManager::relay_url(const NodeId& node) const {
    auto it = peers_.find(node);
    return it == peers_.end() ? std::string() : it->second.path.relay_url;
}

}  // namespace orvik::transport::detail
