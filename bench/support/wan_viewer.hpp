#pragma once
// The viewer's side of a bench across a link, in this process and the calling thread's network
// namespace: the steps of a connect (endpoint, connect, authentication, health check, the local
// proxy) on a runtime of its own, to a host reached directly or only through its relay.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "common/runtime.hpp"
#include "tunnel/host_link.hpp"

namespace orvik::bench {

struct WanTarget {
    std::string pairing_code;
    boost::asio::ip::udp::endpoint direct;  // used when dialling directly
    std::string relay_url;                  // used when going through the relay
};

// How a viewer reaches the host. `relay_carrier` names the relay's carrier ("udp", "tcp"); empty is
// the relay client's default (auto).
struct WanRoute {
    bool relayed = false;
    std::string relay_carrier;
};

class WanViewer {
public:
    WanViewer();
    ~WanViewer();
    WanViewer(const WanViewer&) = delete;
    WanViewer& operator=(const WanViewer&) = delete;

    // Connects, authenticates, checks the host's health and opens the proxy. Empty on success,
    // else why not.
    std::string start(const WanTarget& target, const WanRoute& route);
    std::uint16_t port() const { return port_; }

private:
    std::unique_ptr<Runtime> runtime_;
    tunnel::EndpointPtr endpoint_;
    std::shared_ptr<tunnel::HostLink> link_;
    std::shared_ptr<StopSignal> stop_;
    std::uint16_t port_ = 0;
};

}  // namespace orvik::bench
