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

}  // namespace orvik::relay_server
