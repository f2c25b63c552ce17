#pragma once
// Where one connection's packets really go.
//
// ngtcp2 is given one fixed, made-up path per connection and never sees a real address, so
// changing the real path never looks like a migration to it. The route below decides where each
// outgoing packet goes; incoming packets find their connection by connection id alone, whichever
// way they came. A route is a direct UDP address on one of the endpoint's sockets, or a relay that
// forwards to the peer's node id; the endpoint switches between them as direct paths come and go.

#include <cstddef>
#include <mutex>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "transport/types.hpp"

namespace orvik::transport::detail {

struct Route {
    PathInfo::Kind kind = PathInfo::Kind::None;
    boost::asio::ip::udp::endpoint direct;  // Direct: the peer's UDP address
    std::size_t socket = 0;                 // Direct: index of our socket to send from
    std::string relay_url;                  // Relay: as dialled
    NodeId peer{};                          // Relay: the node the relay forwards to
    // Relay: each packet crosses to the relay as its own UDP datagram (the relay's UDP carrier), so
    // packets keep to the network's size and are paced; and whether that relay is on loopback.
    bool relay_datagrams = false;
    bool relay_loopback = false;

    bool operator==(const Route&) const = default;
};

inline bool is_loopback(const boost::asio::ip::udp::endpoint& ep) {
    return ep.address().is_loopback();
}

// Written on the endpoint's strand only; read there without the lock and elsewhere with it.
class PathRoute {
public:
    const Route& route() const { return route_; }  // strand only

    void set(Route route) {
        std::lock_guard lock(mutex_);
        route_ = std::move(route);
    }

    PathInfo info() const {
        std::lock_guard lock(mutex_);
        PathInfo info;
        info.kind = route_.kind;
        if (route_.kind == PathInfo::Kind::Direct) info.remote = route_.direct;
        if (route_.kind == PathInfo::Kind::Relay) info.relay_url = route_.relay_url;
        return info;
    }

private:
    mutable std::mutex mutex_;
    Route route_;
};

}  // namespace orvik::transport::detail
