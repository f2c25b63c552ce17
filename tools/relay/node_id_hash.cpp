/*
 * Hashes node ids, and UDP endpoints packed into a buffer of the same type, with libsodium's keyed
 * short hash. Default-built hashers copy one random key made on first use, so they agree with each
 * other within a process, while values differ between runs and must not be stored.
 */
#include "node_id_hash.hpp"

#include <cstring>

namespace orvik::relay_server {
namespace {

const NodeIdHash::Key& process_key() {
    static const NodeIdHash::Key key = [] {
        NodeIdHash::Key k;
        crypto_shorthash_keygen(k.data());
        return k;
    }();
    return key;
}

}  // namespace

NodeIdHash::NodeIdHash() : key_(process_key()) {}

std::size_t NodeIdHash::operator()(const transport::relay::NodeId& id) const noexcept {
    std::array<std::uint8_t, crypto_shorthash_BYTES> out;
    crypto_shorthash(out.data(), id.data(), id.size(), key_.data());
    std::uint64_t h = 0;
    std::memcpy(&h, out.data(), sizeof(h));
    return static_cast<std::size_t>(h);
}

std::size_t UdpEndpointHash::operator()(const boost::asio::ip::udp::endpoint& ep) const noexcept {
    transport::relay::NodeId bytes{};
    const auto address = ep.address();
    if (address.is_v4()) {
        const auto b = address.to_v4().to_bytes();
        std::memcpy(bytes.data(), b.data(), b.size());
    } else {
        const auto b = address.to_v6().to_bytes();
        std::memcpy(bytes.data(), b.data(), b.size());
        // Marks IPv6, so an IPv6 address that begins with an IPv4 address's four bytes and is
        // otherwise zero still gives different input.
        bytes[16] = 6;
    }
    bytes[17] = static_cast<std::uint8_t>(ep.port() >> 8);
    bytes[18] = static_cast<std::uint8_t>(ep.port() & 0xff);
    return hash_(bytes);
}

}  // namespace orvik::relay_server
