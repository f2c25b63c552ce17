#pragma once
// Node ids: a peer is named by its Ed25519 public key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace orvik::transport {

using NodeId = std::array<std::uint8_t, 32>;

// 64 lowercase hexadecimal characters.
std::string node_id_hex(const NodeId& id);

// Exactly 64 lowercase hexadecimal characters; anything else is refused.
Result<NodeId> parse_node_id_hex(std::string_view text);

// True when the bytes are a usable Ed25519 public key (a point on the curve, not of small order).
bool is_valid_node_id(const NodeId& id);

// For hash maps keyed by node: keys are public keys, so their first bytes are spread already.
struct NodeIdHash {
    std::size_t operator()(const NodeId& id) const {
        std::size_t h = 0;
        std::memcpy(&h, id.data(), sizeof h);
        return h;
    }
};

// Compares in constant time.
bool node_id_equal(const NodeId& a, const NodeId& b);

}  // namespace orvik::transport
