#pragma once
// A TUN device inside a network namespace, carrying IPv4 to one peer address: the link's end as the
// programs in that namespace see it. The device goes with its descriptor when the port ends.

#include <memory>
#include <string>

#include "common/error.hpp"
#include "linkemu/packet_port.hpp"

namespace orvik::linkemu {

struct TunEnd {
    std::string netns;    // a name under /var/run/netns, or a path to a namespace file
    std::string device;   // the interface name inside it
    std::string address;  // ours, IPv4
    std::string peer;     // the far end's, reached through the device
    int mtu = 1500;
};

// Opens the device inside the namespace, gives it the addresses and MTU, turns IPv6 off on it (no
// router or neighbour chatter crosses the link) and brings it up. Needs CAP_SYS_ADMIN and CAP_NET_ADMIN.
Result<std::unique_ptr<PacketPort>> open_tun(const TunEnd& end);

}  // namespace orvik::linkemu
