#pragma once
// The direct paths of every peer reached through a relay: which peers are looked after, their
// candidate addresses, when to ping and when to offer our addresses, and which path messages of
// whom are taken at all. Pure bookkeeping like PeerPath: events and the clock in, the work to do
// out; the endpoint seals and sends, and re-routes connections.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "transport/node_id.hpp"
#include "transport/path_messages.hpp"
#include "transport/peer_path.hpp"

namespace orvik::transport::detail {

class PathManager {
public:
    using Clock = PeerPath::Clock;
    using Time = PeerPath::Time;
    using Address = boost::asio::ip::udp::endpoint;
    using NodeSet = std::unordered_set<NodeId, NodeIdHash>;

    // What an event asks of the endpoint, in this order.
    struct Work {
        std::vector<NodeId> offers;  // send our addresses through the peer's relay (then offer_sent)
        std::vector<std::pair<NodeId, PeerPath::Ping>> pings;
        std::vector<NodeId> changed;    // the direct path changed: re-route the peer's connections
        std::vector<NodeId> restarted;  // the peer answered from a new process: probe its connections
        // The peer's process answered for the first time: connections made before may be with an
        // earlier one, so they are probed too.
        std::vector<NodeId> first_instance;
        bool empty() const {
            return offers.empty() && pings.empty() && changed.empty() && restarted.empty() &&
                   first_instance.empty();
        }
    };

    // A node dialled with relays: looked after from now on, its `candidates` pinged at once.
    void dialled(const NodeId& node, const std::vector<Address>& candidates, Time now, Work& out);
    // A relayed handshake from a node not yet known: remembered (room permitting) with the relay
    // it came through, so its pings can show us a way back. True when it is new.
    bool met_through_relay(const NodeId& node, const std::string& relay_url, Time now);
    // The relay a peer is reached through came (back): our addresses may be new, and offers sent
    // while it was away are lost.
    void relay_up(const NodeId& node, Time now, Work& out);

    // Path messages, the sender already proven by the box. `in_use`: we have a connection or a
    // connect in progress with the sender; only then do its messages make us send anything.
    void on_ping(const NodeId& sender, const Address& from, bool in_use, Time now, Work& out);
    void on_pong(const NodeId& sender, const TxId& txid, const Address& from,
                 std::optional<std::uint64_t> instance, Time now, Work& out);
    // `addrs`: the offered addresses we have a socket for.
    void on_offer(const NodeId& sender, const std::string& relay_url, const std::vector<Address>& addrs,
                  bool in_use, Time now, Work& out);
    void offer_sent(const NodeId& node, Time now);

    // Every kPathTick while any peer is known: expires silent paths, forgets peers out of use
    // for kPeerLinger, and asks for the pings and offers that are due.
    void tick(const NodeSet& in_use, Time now, Work& out);

    bool knows(const NodeId& node) const { return peers_.count(node) != 0; }
    bool empty() const { return peers_.empty(); }
    std::vector<NodeId> nodes() const;
    // The validated direct address of the peer, if any.
    std::optional<Address> direct(const NodeId& node) const;
    // The relay the peer reached us through or was dialled with; empty when unknown.
    std::string relay_url(const NodeId& node) const;
    void clear() { peers_.clear(); }

private:
    struct Peer {
        PeerPath path;
        Time last_active;
        bool offer_seen = false;  // an offer of the peer's arrived
    };
    static void add_pings(const NodeId& node, Peer& peer, Time now, Work& out);

    std::unordered_map<NodeId, Peer, NodeIdHash> peers_;
};

}  // namespace orvik::transport::detail
