#pragma once
// Connection ids as map keys. Clients choose the first id of a connection, so the table hashes
// with a per-endpoint secret key: nobody can aim many ids at one bucket.

#include <ngtcp2/ngtcp2.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace orvik::transport::detail {

struct CidKey {
    std::uint8_t len = 0;
    std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> data{};

    CidKey() = default;
    CidKey(const std::uint8_t* bytes, std::size_t n) : len(static_cast<std::uint8_t>(n)) {
        std::memcpy(data.data(), bytes, n);
    }
    explicit CidKey(const ngtcp2_cid& cid) : CidKey(cid.data, cid.datalen) {}

    friend bool operator==(const CidKey& a, const CidKey& b) {
        return a.len == b.len && std::memcmp(a.data.data(), b.data.data(), a.len) == 0;
    }
};

struct CidHash {
    std::array<std::uint8_t, crypto_shorthash_KEYBYTES> key{};
    std::size_t operator()(const CidKey& k) const {
        std::uint64_t h = 0;
        crypto_shorthash(reinterpret_cast<unsigned char*>(&h), k.data.data(), k.len, key.data());
        return static_cast<std::size_t>(h);
    }
};

}  // namespace orvik::transport::detail
