/*
 * Tracks the addresses one peer might be reached at and picks which, if any, is its direct path.
 * due_pings records each ping as pending, on_pong matches answers against those records and may
 * adopt or switch the path, and expire drops a path that has gone silent. Nothing is sent from
 * here: callers pass in the time, send the pings returned, and act when on_pong or expire reports
 * a changed path.
 */
#include "transport/peer_path.hpp"

#include <sodium.h>

#include <algorithm>

namespace orvik::transport::detail {

using udp = boost::asio::ip::udp;

// Treat the pointer as good only until `candidates_` is next added to or erased from.
PeerPath::Candidate* PeerPath::find(const udp::endpoint& addr) {
    auto it =
        std::find_if(candidates_.begin(), candidates_.end(), [&](const auto& c) { return c.addr == addr; });
    return it == candidates_.end() ? nullptr : &*it;
}

bool PeerPath::trusted(const Candidate& c, Time now) const {
    return c.last_pong && now - *c.last_pong <= kDirectTrust;
}

std::chrono::milliseconds PeerPath::keep_interval(const Candidate& c) {
    // A path in use whose last ping went unanswered is asked again soon: the peer may have just
    // restarted there, and its new process's answer is what ends the dead connection.
    const bool unanswered = c.last_ping && (!c.last_pong || *c.last_pong < *c.last_ping);
    if (!unanswered) return kDirectKeepInterval;
    // Two round trips leave the pong time to arrive before asking again: an rtt of 300 ms gives
    // 600 ms, unless the retry interval is longer. A candidate never answered has rtt zero and
    // gets the retry interval.
    return std::max(kDirectRetryInterval, std::chrono::duration_cast<std::chrono::milliseconds>(2 * c.rtt));
}

bool PeerPath::add_candidate(const udp::endpoint& addr) {
    // Duplicates are refused before the room check, so an address offered again evicts nothing.
    if (addr.port() == 0 || addr.address().is_unspecified() || find(addr) != nullptr) return false;
    if (candidates_.size() >= kMaxCandidates) {
        // Make room by forgetting the oldest address that never answered.
        auto victim = std::find_if(candidates_.begin(), candidates_.end(),
                                   [&](const auto& c) { return !c.last_pong && c.addr != direct_; });
        if (victim == candidates_.end()) return false;
        candidates_.erase(victim);
    }
    candidates_.push_back(Candidate{addr, std::nullopt, std::nullopt, {}});
    return true;
}

std::vector<PeerPath::Ping> PeerPath::due_pings(Time now) {
    // Stale entries go first, freeing slots under kMaxPendingPings; a pong arriving after that
    // matches nothing.
    std::erase_if(pending_, [&](const Pending& p) { return now - p.sent > kPingLifetime; });
    std::vector<Ping> out;
    for (auto& c : candidates_) {
        std::chrono::milliseconds interval = kProbeInterval;
        if (direct_) {
            interval = c.addr == *direct_ ? keep_interval(c) : kSpareProbeInterval;
        } else if (c.last_pong && now - *c.last_pong < kLostPathMemory) {
            interval = kDirectKeepInterval;
        }
        if (c.last_ping && now - *c.last_ping < interval) continue;
        // Stops before `last_ping` is set, so the candidates left over are still due at the next
        // call.
        if (pending_.size() >= kMaxPendingPings) break;
        Ping ping{c.addr, {}};
        randombytes_buf(ping.txid.data(), ping.txid.size());
        pending_.push_back(Pending{ping.txid, c.addr, now});
        c.last_ping = now;
        out.push_back(ping);
    }
    return out;
}

bool PeerPath::on_pong(const TxId& txid, const udp::endpoint& from, Time now,
                       std::optional<std::uint64_t> instance) {
    auto it =
        std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.txid == txid; });
    // Only the address a ping went to can validate itself: a pong relayed from elsewhere proves nothing.
    if (it == pending_.end() || it->to != from) return false;
    const Time sent = it->sent;
    // Each ping counts once, so a repeated pong is ignored. A pong from the wrong address returned
    // above and left the entry for the real answer.
    pending_.erase(it);
    // Handled before the candidate lookup, so a restart is noticed even if the address has since
    // been evicted.
    if (instance) {
        if (!instance_) first_instance_ = true;
        if (instance_ && *instance_ != *instance) restarted_ = true;
        instance_ = instance;
    }
    Candidate* c = find(from);
    if (c == nullptr) return false;
    c->last_pong = now;
    c->rtt = now - sent;
    if (!direct_) {
        direct_ = from;
        return true;
    }
    if (*direct_ == from) return false;
    const Candidate* current = find(*direct_);
    // A trusted path yields only to a clearly faster one, which stops flapping between similar
    // paths. Were the ratio 0.5, 40 ms would replace 100 ms but 60 ms would not.
    if (current == nullptr || !trusted(*current, now) ||
        static_cast<double>(c->rtt.count()) < kSwitchRttRatio * static_cast<double>(current->rtt.count())) {
        direct_ = from;
        return true;
    }
    return false;
}

bool PeerPath::expire(Time now) {
    if (!direct_) return false;
    const Candidate* current = find(*direct_);
    if (current != nullptr && trusted(*current, now)) return false;
    // Another address that answered lately takes over; otherwise back to the relay.
    const Candidate* best = nullptr;
    for (const auto& c : candidates_) {
        // The lowest rtt among trusted candidates wins; on a tie the earlier one stays.
        if (c.addr != *direct_ && trusted(c, now) && (best == nullptr || c.rtt < best->rtt)) best = &c;
    }
    if (best != nullptr) {
        direct_ = best->addr;
    } else {
        direct_.reset();
    }
    return true;
}

bool PeerPath::offer_due(Time now) const {
    if (direct_) return false;
    return !last_offer_ || now - *last_offer_ >= kOfferInterval;
}

}  // namespace orvik::transport::detail
