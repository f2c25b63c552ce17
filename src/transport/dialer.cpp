/*
 * Keeps two tables per node: relays and direct addresses to dial, and direct addresses where
 * another key answered, with an expiry. learn filters new addresses through the second table, and
 * refuse moves an address from the first to the second, so announcing it again does not bring it
 * back while its hold lasts. A connect carries its own DialPlan, whose last refusal lets give_up
 * decide whether and when the connect fails. No method locks or reads a clock: the caller passes
 * the time in and has to serialise the calls.
 */
#include "transport/dialer.hpp"

#include <algorithm>

#include "transport/constants.hpp"

namespace orvik::transport::detail {

namespace {

std::string address_text(const Dialer::Address& addr) {
    const std::string ip = addr.address().to_string();
    return (addr.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(addr.port());
}

}  // namespace

// The returned reference survives later calls, because unordered_map keeps its elements in place
// when it grows and no method erases a book entry. The contents behind it may still change.
const NodeAddr& Dialer::learn(const NodeAddr& addr, Time now) {
    NodeAddr& known = book_[addr.id];
    known.id = addr.id;
    for (const auto& d : addr.direct) {
        if (refused(addr.id, d, now)) continue;  // another key answered there a moment ago
        if (std::find(known.direct.begin(), known.direct.end(), d) == known.direct.end())
            known.direct.push_back(d);
    }
    // Bounded like a peer's candidates: the newest addresses are the likeliest to work.
    if (known.direct.size() > kMaxCandidates)
        known.direct.erase(known.direct.begin(),
                           known.direct.end() - static_cast<std::ptrdiff_t>(kMaxCandidates));
    for (const auto& r : addr.relay_urls) {
        if (std::find(known.relay_urls.begin(), known.relay_urls.end(), r) == known.relay_urls.end())
            known.relay_urls.push_back(r);
    }
    return known;
}

const NodeAddr* Dialer::find(const NodeId& node) const {
    auto it = book_.find(node);
    return it == book_.end() ? nullptr : &it->second;
}

DialPlan Dialer::plan(const NodeAddr& addr, std::string alpn, Time now) {
    DialPlan plan;
    plan.node = addr.id;
    plan.alpn = std::move(alpn);
    // learn has already kept a refused address out of the book, so the refusal is looked up from
    // the caller's own list. The first match is enough, since a plan holds one refusal.
    for (const auto& d : addr.direct) {
        if (const Refused* r = refused(addr.id, d, now)) {
            plan.refusal = r->why;
            // The grace period starts with this connect and not with the older refusal, so a new
            // call still gets the full kRefusedGrace for other addresses to arrive.
            plan.refused_at = now;
            break;
        }
    }
    return plan;
}

void Dialer::refuse(DialPlan& plan, const Address& addr, const Error& why, Time now) {
    plan.refusal = Error(address_text(addr), why);
    plan.refused_at = now;
    auto& held = refused_[plan.node];
    // A repeated refusal replaces the old entry and moves to the back, which renews its hold and
    // leaves the oldest refusal at the front for the size limit to drop.
    std::erase_if(held, [&](const Refused& r) { return r.addr == addr; });
    held.push_back(Refused{addr, now + kRefusedAddressHold, *plan.refusal});
    if (held.size() > kMaxCandidates) held.erase(held.begin());
    if (auto it = book_.find(plan.node); it != book_.end()) std::erase(it->second.direct, addr);
}

std::optional<Error> Dialer::give_up(const DialPlan& plan, Time now) const {
    // give_up_at has a value exactly when refusal is set, so the check before it covers the
    // dereference. The deadline itself already counts as due.
    if (!plan.refusal || now < *give_up_at(plan)) return std::nullopt;
    if (const NodeAddr* known = find(plan.node); known != nullptr) {
        if (!known->relay_urls.empty() || !known->direct.empty()) return std::nullopt;
    }
    return Error("no address of the node is left to dial", *plan.refusal);
}

std::optional<Dialer::Time> Dialer::give_up_at(const DialPlan& plan) {
    if (!plan.refusal) return std::nullopt;
    return plan.refused_at + kRefusedGrace;
}

bool Dialer::is_key_mismatch(const Error& failure) {
    return failure.kind() == ErrorKind::peer_key_mismatch;
}

// The pointer leads into the node's vector, so the next call of refused or refuse for that node
// may invalidate it. Use or copy it first, as plan does.
const Dialer::Refused* Dialer::refused(const NodeId& node, const Address& addr, Time now) {
    auto it = refused_.find(node);
    if (it == refused_.end()) return nullptr;
    std::erase_if(it->second, [&](const Refused& r) { return r.until <= now; });
    if (it->second.empty()) {
        refused_.erase(it);
        return nullptr;
    }
    for (const auto& r : it->second) {
        if (r.addr == addr) return &r;
    }
    return nullptr;
}

}  // namespace orvik::transport::detail
