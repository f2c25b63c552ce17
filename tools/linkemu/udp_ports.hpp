#pragma once
// The link for UDP alone, without namespaces: clients send to the front socket; what they send
// leaves the back socket for the target, and the target's answers to the back socket go to the
// client that sent last. Side a is the front, side b the back.

#include <memory>
#include <string>

#include "common/error.hpp"
#include "linkemu/packet_port.hpp"

namespace orvik::linkemu {

struct UdpPorts {
    std::unique_ptr<PacketPort> front;
    std::unique_ptr<PacketPort> back;
    std::string listening;  // the front's bound address, "ADDR:PORT" (IPv6 in brackets)
};

// `listen` and `forward` are "ADDR:PORT" (IPv6 in brackets); listen may end in ":0".
Result<UdpPorts> open_udp_ports(const std::string& listen, const std::string& forward);

}  // namespace orvik::linkemu
