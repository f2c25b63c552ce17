#pragma once
// Hash for the relay's table of connected nodes. Node ids are chosen by the clients, so an unkeyed
// hash lets anyone grind ids into one bucket and slow every lookup; SipHash with a secret key
// (random per process) leaves nothing to aim at.

#include <array>
#include <cstddef>
#include <cstdint>

#include <sodium.h>
#include <boost/asio/ip/udp.hpp>

#include "transport/relay/relay_protocol.hpp"

namespace orvik::relay_server {

class NodeIdHash {
public:
    using Key = std::array<std::uint8_t, crypto_shorthash_KEYBYTES>;

    // The process-wide key, drawn once at first use (libsodium must be initialised by then).
    NodeIdHash();
    explicit NodeIdHash(const Key& key) : key_(key) {}

    std::size_t operator()(const transport::relay::NodeId& id) const noexcept;

private:
    Key key_;
};

// The same keyed hash over a UDP source (address and port), the key of the relay's UDP registrations.
class UdpEndpointHash {
public:
    std::size_t operator()(const boost::asio::ip::udp::endpoint& ep) const noexcept;

private:
    NodeIdHash hash_;
};

}  // namespace orvik::relay_server
