/*
 * Decides whether a new Initial may start a server handshake, must first answer a Retry, or is
 * dropped, by counting open handshakes in total and per source. check() only reads this state. The
 * counts move when the caller reports opened() for an admitted handshake and over() when it ends,
 * so a missed over() keeps a slot taken. Retry is stateless: write_retry() seals the client's
 * first destination id into a token under secret_, and check() later recovers it with the same
 * secret.
 */
#include "transport/handshake_gate.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>

#include "transport/constants.hpp"

namespace orvik::transport::detail {

HandshakeGate::HandshakeGate() {
    randombytes_buf(secret_.data(), secret_.size());
}

HandshakeGate::HandshakeGate(std::span<const std::uint8_t, 32> secret) {
    std::copy(secret.begin(), secret.end(), secret_.begin());
}

HandshakeGate::~HandshakeGate() {
    sodium_memzero(secret_.data(), secret_.size());
}

// The leading letter keeps node keys and address keys apart in the one count_ map. IPv4 addresses
// are widened to their v4-mapped IPv6 form, so a host counts as one source whether the socket
// reports it as plain IPv4 or as mapped IPv6. The port is left out.
std::string HandshakeGate::source_key(const Sender& sender) {
    std::string key;
    if (sender.relayed) {
        key.push_back('n');
        key.append(sender.relayed->begin(), sender.relayed->end());
        return key;
    }
    key.push_back('a');
    const auto& a = sender.from.address();
    const auto bytes =
        a.is_v4() ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()).to_bytes()
                  : a.to_v6().to_bytes();
    key.append(bytes.begin(), bytes.end());
    return key;
}

std::size_t HandshakeGate::pending_from(const Sender& sender) const {
    const auto it = count_.find(source_key(sender));
    return it == count_.end() ? 0 : it->second;
}

HandshakeGate::Decision HandshakeGate::check(const ngtcp2_pkt_hd& initial, const Sender& sender,
                                             ngtcp2_tstamp now) const {
    const bool relayed = sender.relayed.has_value();
    // A client that answered our Retry proved it receives at its address.
    std::optional<ngtcp2_cid> proven;
    // The length test must come before the read of base[0], as an Initial may carry no token. A
    // token with another first byte is treated like none at all, so its sender can still be asked
    // for a Retry.
    if (!relayed && initial.token.len > 0 && initial.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        ngtcp2_cid original{};
        // The client sends its second Initial to the id that write_retry() chose, so initial.dcid
        // here must equal the retry_scid the token was made with. The id from before the Retry
        // comes back in `original`.
        if (ngtcp2_crypto_verify_retry_token(
                &original, initial.token.base, initial.token.len, secret_.data(), secret_.size(),
                initial.version, sender.from.data(), static_cast<ngtcp2_socklen>(sender.from.size()),
                &initial.dcid,
                static_cast<ngtcp2_duration>(std::chrono::nanoseconds(kRetryTokenLifetime).count()),
                now) != 0)
            return {};  // forged, stale or for another address
        proven = original;
    }
    const std::size_t from_source = pending_from(sender);
    // Under pressure, or from an address that already has handshakes open, a UDP sender first
    // proves its address with a Retry, which costs us no state. A relay has already proven the
    // sender's node id, so relayed Initials only meet the per-node limit.
    if (!relayed && !proven &&
        (pending() >= kRetryAbovePendingHandshakes || from_source >= kMaxUnvalidatedHandshakesPerAddress))
        return {Verdict::Retry, std::nullopt};
    // A proven address skips the Retry but not the limits: with pending() at kMaxPendingHandshakes
    // even a valid token ends in Drop, the default verdict.
    if (pending() >= kMaxPendingHandshakes) return {};
    if (from_source >= (relayed ? kMaxPendingHandshakesPerNode : kMaxPendingHandshakesPerAddress)) return {};
    return {Verdict::Admit, proven};
}

std::size_t HandshakeGate::make_token(std::span<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> out,
                                      const ngtcp2_pkt_hd& initial, const ngtcp2_cid& retry_scid,
                                      const boost::asio::ip::udp::endpoint& from, ngtcp2_tstamp now) const {
    const ngtcp2_ssize n = ngtcp2_crypto_generate_retry_token(
        out.data(), secret_.data(), secret_.size(), initial.version, from.data(),
        static_cast<ngtcp2_socklen>(from.size()), &retry_scid, &initial.dcid, now);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

std::size_t HandshakeGate::write_retry(std::span<std::uint8_t> out, const ngtcp2_pkt_hd& initial,
                                       const boost::asio::ip::udp::endpoint& from, ngtcp2_tstamp now) const {
    ngtcp2_cid retry_scid{};
    retry_scid.datalen = kConnectionIdLength;
    // This one random id goes both into the token and into the Retry's source id; if the two
    // differed, check() would refuse the client's next Initial.
    randombytes_buf(retry_scid.data, retry_scid.datalen);
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
    const std::size_t tokenlen = make_token(token, initial, retry_scid, from, now);
    if (tokenlen == 0) return 0;
    const ngtcp2_ssize n = ngtcp2_crypto_write_retry(out.data(), out.size(), initial.version, &initial.scid,
                                                     &retry_scid, &initial.dcid, token.data(), tokenlen);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

void HandshakeGate::opened(const void* conn, const Sender& sender) {
    auto [it, inserted] = source_of_.emplace(conn, source_key(sender));
    // A second opened() for the same conn changes nothing: emplace keeps the first source and the
    // count is not raised again.
    if (inserted) ++count_[it->second];
}

void HandshakeGate::over(const void* conn) {
    auto it = source_of_.find(conn);
    if (it == source_of_.end()) return;
    if (auto c = count_.find(it->second); c != count_.end()) {
        // Removing a count that reaches zero keeps count_ down to sources with open handshakes, so
        // it does not grow with every address ever seen.
        if (--c->second == 0) count_.erase(c);
    }
    // Erased last, because it->second is the key for the count_ lookup above.
    source_of_.erase(it);
}

}  // namespace orvik::transport::detail
