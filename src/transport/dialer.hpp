#pragma once
// Where connects dial: the address book (per node its relays and direct addresses, the newest
// kept), the order in which a connect tries a node's direct addresses, and addresses where another
// key answered, which are held back for a while. Pure bookkeeping: the endpoint makes and drives
// the connection attempts.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "common/error.hpp"
#include "transport/node_id.hpp"
#include "transport/types.hpp"

namespace orvik::transport::detail {

// What one connect() call has tried so far.
struct DialPlan {
    NodeId node{};
    std::string alpn;
    std::size_t next_addr = 0;  // round robin over the node's direct addresses
    // Why the last address given up on was refused, and when; set, the connect fails once nothing
    // has been left for kRefusedGrace.
    std::optional<Error> refusal;
    std::chrono::steady_clock::time_point refused_at{};
};

class Dialer {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;
    using Address = boost::asio::ip::udp::endpoint;

    // Merges addresses into the book (refused ones left out) and returns the node's entry.
    const NodeAddr& learn(const NodeAddr& addr, Time now);
    const NodeAddr* find(const NodeId& node) const;

    // A new connect to `addr.id`, after learn(addr). When it names addresses refused a moment
    // ago, their refusal is its answer should nothing else be left.
    DialPlan plan(const NodeAddr& addr, std::string alpn, Time now);
    // The direct address the connect tries next, among those `usable` accepts (ours can reach).
    template <class Usable>
    std::optional<Address> next_direct(DialPlan& plan, Usable usable) const;
    // Another key answered the connect at `addr`: the address is dropped from the node's entry and
    // held back for kRefusedAddressHold.
    void refuse(DialPlan& plan, const Address& addr, const Error& why, Time now);
    // The error a connect with no route ends with at `now`, or nullopt while it should wait for
    // more addresses: it fails only once another key refused it, neither a relay nor an untried
    // address is left, and no new address came within kRefusedGrace.
    std::optional<Error> give_up(const DialPlan& plan, Time now) const;
    // When a connect that has been refused and has nothing left gives up; nullopt if never.
    static std::optional<Time> give_up_at(const DialPlan& plan);

    // A client attempt's failure that says the peer proved another key than the one dialled.
    static bool is_key_mismatch(const Error& failure);

private:
    struct Refused {
        Address addr;
        Time until;
        Error why;
    };
    // The node's refusal of `addr` while its hold lasts; expired ones are dropped on the way.
    const Refused* refused(const NodeId& node, const Address& addr, Time now);

    std::unordered_map<NodeId, NodeAddr, NodeIdHash> book_;
    std::unordered_map<NodeId, std::vector<Refused>, NodeIdHash> refused_;
};

template <class Usable>
std::optional<Dialer::Address> Dialer::next_direct(DialPlan& plan, Usable usable) const {
    const NodeAddr* known = find(plan.node);
    if (known == nullptr) return std::nullopt;
    std::vector<const Address*> candidates;
    for (const auto& a : known->direct) {
        if (usable(a)) candidates.push_back(&a);
    }
    if (candidates.empty()) return std::nullopt;
    return *candidates[plan.next_addr++ % candidates.size()];
}

}  // namespace orvik::transport::detail
