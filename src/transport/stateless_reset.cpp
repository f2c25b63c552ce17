/*
 * Derives reset tokens from the node seed, writes resets that carry them, and builds the probes
 * that provoke resets. The constructor turns the seed into secret_, from which token() computes
 * the token for a connection id and answer() takes the one it sends. answer() updates the rate
 * limit without a lock, so calls on one object must not overlap.
 */
#include "transport/stateless_reset.hpp"

#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "transport/constants.hpp"

namespace orvik::transport::detail {

StatelessReset::StatelessReset(std::span<const std::uint8_t, 32> seed) : tokens_(kResetBurst) {
    // Changing the subkey number or the eight-byte context changes every token, and peers would
    // not recognise resets for older connections.
    crypto_kdf_derive_from_key(secret_.data(), secret_.size(), 1, "orvik-sr", seed.data());
}

StatelessReset::~StatelessReset() {
    sodium_memzero(secret_.data(), secret_.size());
}

void StatelessReset::token(const ngtcp2_cid& cid, std::uint8_t* out) const {
    ngtcp2_crypto_generate_stateless_reset_token(out, secret_.data(), secret_.size(), &cid);
}

std::size_t StatelessReset::answer(std::span<std::uint8_t, 64> out, std::span<const std::uint8_t> dcid,
                                   std::size_t packet_len, ngtcp2_tstamp now) {
    if (packet_len < kMinPacketForReset || dcid.empty() || dcid.size() > NGTCP2_MAX_CIDLEN) return 0;
    // A token bucket: resets must not make us an amplifier for whoever forges packets.
    if (refill_at_ != 0) {
        const double elapsed = static_cast<double>(now - refill_at_) / NGTCP2_SECONDS;
        tokens_ = std::min<double>(kResetBurst, tokens_ + elapsed * kResetsPerSecond);
    }
    refill_at_ = now;
    if (tokens_ < 1.0) return 0;
    tokens_ -= 1.0;

    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, dcid.data(), dcid.size());
    std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> tok{};
    token(cid, tok.data());
    // Always smaller than the packet that caused it, so two endpoints cannot loop.
    const std::size_t randlen = std::min<std::size_t>(packet_len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN, 26);
    // Packets of 43 bytes or more give 26 random bytes, 42 with the token; shorter ones give
    // packet_len - 17.
    std::array<std::uint8_t, 32> rand{};
    randombytes_buf(rand.data(), randlen);
    const ngtcp2_ssize n =
        ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), tok.data(), rand.data(), randlen);
    if (n <= 0 || static_cast<std::size_t>(n) >= packet_len) return 0;
    return static_cast<std::size_t>(n);
}

bool write_reset_probe(std::span<std::uint8_t> out, const ngtcp2_cid& dcid) {
    // At least one random byte must follow the id.
    if (dcid.datalen == 0 || 1 + dcid.datalen >= out.size()) return false;
    randombytes_buf(out.data(), out.size());
    // Clears the long-header bit and keeps six random bits.
    out[0] = static_cast<std::uint8_t>(0x40 | (out[0] & 0x3f));  // short header, fixed bit
    std::memcpy(out.data() + 1, dcid.data, dcid.datalen);
    return true;
}

}  // namespace orvik::transport::detail
