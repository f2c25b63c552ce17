/*
 * Turns node ids from 32 raw bytes into 64 lowercase hex digits and back, and checks or compares
 * the raw form. Parsing checks the text alone; whether the bytes are a usable key is left to
 * is_valid_node_id.
 */
#include "transport/node_id.hpp"

#include <sodium.h>

#include "common/text.hpp"

namespace orvik::transport {

std::string node_id_hex(const NodeId& id) {
    return hex_lower(id.data(), id.size());
}

Result<NodeId> parse_node_id_hex(std::string_view text) {
    if (text.size() != 64) {
        return Error("node id must be 64 lowercase hex characters, got " + std::to_string(text.size()));
    }
    NodeId id{};
    for (std::size_t i = 0; i < 64; ++i) {
        const char c = text[i];
        int v = 0;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else {
            return Error("node id must be 64 lowercase hex characters; character " + std::to_string(i + 1) +
                         " is not one");
        }
        // An even digit sets the high half and zeroes the low, the odd one after it fills that in:
        // "a7" gives 0xa0, then 0xa7.
        id[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : id[i / 2] | v);
    }
    return id;
}

bool is_valid_node_id(const NodeId& id) {
    if (sodium_init() < 0) return false;
    return crypto_core_ed25519_is_valid_point(id.data()) == 1;
}

bool node_id_equal(const NodeId& a, const NodeId& b) {
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvik::transport
