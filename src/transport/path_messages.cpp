/*
 * Packs path messages into bytes, seals them for one peer and reverses both steps on arrival.
 * Sealing encodes the body, then boxes it behind a clear header of magic, sender id and nonce;
 * opening checks that header, picks the key by the claimed sender, and decodes the body once the
 * box has opened. Both directions share a per-peer key cache, which is derived from the node's own
 * secret, bounded in size and wiped before it is dropped.
 */
#include "transport/path_messages.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "transport/constants.hpp"

namespace orvik::transport::detail {

namespace {

using udp = boost::asio::ip::udp;

// 4 + 32 + 24 = 60 bytes, sent in the clear because the receiver needs the sender id and nonce
// before it can open the box.
constexpr std::size_t kHeader = kPathMagic.size() + 32 + crypto_box_NONCEBYTES;
constexpr std::size_t kAddrBytes = 18;  // IPv6 (IPv4 mapped) and port
// Pings are padded to a Pong's size, so answering a ping from a forged address never sends more
// than the forger sent.
constexpr std::size_t kPingPongBody = 1 + sizeof(TxId) + kAddrBytes;

// Writes 18 bytes, the port high byte first: 4433 (0x1151) goes out as 0x11, 0x51. An IPv6 scope
// id is not carried.
void put_addr(std::vector<std::uint8_t>& out, const udp::endpoint& ep) {
    boost::asio::ip::address_v6::bytes_type bytes{};
    if (ep.address().is_v4()) {
        bytes = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, ep.address().to_v4()).to_bytes();
    } else {
        bytes = ep.address().to_v6().to_bytes();
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.push_back(static_cast<std::uint8_t>(ep.port() >> 8));
    out.push_back(static_cast<std::uint8_t>(ep.port() & 0xff));
}

// Reads 18 bytes from `p` unchecked, so the caller must have tested the length. Mapped addresses
// become plain IPv4 again, since an endpoint in mapped form would not compare equal to the same
// address held as IPv4.
udp::endpoint get_addr(const std::uint8_t* p) {
    boost::asio::ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), p, bytes.size());
    const boost::asio::ip::address_v6 v6(bytes);
    const auto port = static_cast<std::uint16_t>((p[16] << 8) | p[17]);
    if (v6.is_v4_mapped()) return {boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6), port};
    return {v6, port};
}

// Type bytes on the wire. A pong with an instance value has a type of its own: a peer that
// predates it refuses the type instead of misreading it, and only gets one if it asked.
constexpr std::uint8_t kWirePing = 1;
constexpr std::uint8_t kWirePong = 2;
constexpr std::uint8_t kWireOffer = 3;
constexpr std::uint8_t kWireInstancePong = 4;
// Ping flags, in the first padding byte (older pingers send zero there).
constexpr std::uint8_t kPingWantsInstance = 0x01;
constexpr std::size_t kInstanceBytes = 8;
// 1 + 12 + 8 = 21 bytes, the least a decoder needs; the encoder pads to the 31 of a ping.
constexpr std::size_t kInstancePongFields = 1 + sizeof(TxId) + kInstanceBytes;

// Most significant byte first, as get_u64 reads it: 0x0102 becomes six zero bytes, then 0x01,
// 0x02.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint64_t get_u64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < kInstanceBytes; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

std::vector<std::uint8_t> encode_path_body(const PathMessage& m) {
    std::vector<std::uint8_t> body;
    switch (m.type) {
        case PathMessage::Type::Ping:
            body.push_back(kWirePing);
            body.insert(body.end(), m.txid.begin(), m.txid.end());
            body.push_back(m.wants_instance ? kPingWantsInstance : 0);
            body.resize(kPingPongBody, 0);
            break;
        case PathMessage::Type::Pong:
            // An instance takes the place of the observed address: with one set, `observed` is not
            // encoded and decodes as a default endpoint.
            body.push_back(m.instance ? kWireInstancePong : kWirePong);
            body.insert(body.end(), m.txid.begin(), m.txid.end());
            if (m.instance) {
                put_u64(body, *m.instance);
                // No bigger than the ping it answers.
                body.resize(kPingPongBody, 0);
            } else {
                put_addr(body, m.observed);
            }
            break;
        case PathMessage::Type::Offer: {
            // Clamping to 16 also keeps the count within its single byte.
            const std::size_t n = std::min(m.addrs.size(), kMaxOfferedAddresses);
            body.push_back(kWireOffer);
            body.push_back(static_cast<std::uint8_t>(n));
            for (std::size_t i = 0; i < n; ++i) put_addr(body, m.addrs[i]);
            break;
        }
    }
    return body;
}

std::optional<PathMessage> decode_path_body(std::span<const std::uint8_t> b) {
    if (b.empty()) return std::nullopt;
    PathMessage m;
    switch (b[0]) {
        case kWirePing:
        case kWirePong:
            // All 31 bytes are required even of a ping, whose last 17 are padding; this also
            // covers the reads of the flag byte and the address below.
            if (b.size() < kPingPongBody) return std::nullopt;
            m.type = b[0] == kWirePing ? PathMessage::Type::Ping : PathMessage::Type::Pong;
            std::memcpy(m.txid.data(), b.data() + 1, m.txid.size());
            if (m.type == PathMessage::Type::Ping) {
                // Tests one bit of byte 13, so other flag bits may be set without changing the
                // result.
                m.wants_instance = (b[1 + m.txid.size()] & kPingWantsInstance) != 0;
            } else {
                m.observed = get_addr(b.data() + 1 + m.txid.size());
            }
            return m;
        case kWireInstancePong:
            if (b.size() < kInstancePongFields) return std::nullopt;
            // Two wire types decode to Pong; callers tell them apart by whether `instance` is set.
            m.type = PathMessage::Type::Pong;
            std::memcpy(m.txid.data(), b.data() + 1, m.txid.size());
            m.instance = get_u64(b.data() + 1 + m.txid.size());
            return m;
        case kWireOffer: {
            if (b.size() < 2) return std::nullopt;
            const std::size_t n = b[1];
            // The count comes from the sender, so it is held against the bytes present before any
            // address is read: 3 addresses need 2 + 3 * 18 = 56 bytes.
            if (n > kMaxOfferedAddresses || b.size() < 2 + n * kAddrBytes) return std::nullopt;
            m.type = PathMessage::Type::Offer;
            for (std::size_t i = 0; i < n; ++i) m.addrs.push_back(get_addr(b.data() + 2 + i * kAddrBytes));
            return m;
        }
        default:
            return std::nullopt;
    }
}

bool is_path_message(std::span<const std::uint8_t> data) {
    return data.size() >= kPathMagic.size() && std::equal(kPathMagic.begin(), kPathMagic.end(), data.begin());
}

// Expands the seed to an Ed25519 secret key and converts that to the X25519 one kept in
// `x_secret_`. The public half goes to a discarded temporary, and the 64-byte intermediate is
// wiped.
PathCrypto::PathCrypto(const Identity& identity) : self_(identity.node_id()) {
    std::array<std::uint8_t, 64> ed_secret{};
    crypto_sign_seed_keypair(std::array<std::uint8_t, 32>{}.data(), ed_secret.data(), identity.seed().data());
    crypto_sign_ed25519_sk_to_curve25519(x_secret_.data(), ed_secret.data());
    sodium_memzero(ed_secret.data(), ed_secret.size());
}

PathCrypto::~PathCrypto() {
    sodium_memzero(x_secret_.data(), x_secret_.size());
    for (auto& [node, key] : keys_) sodium_memzero(key.data(), key.size());
}

// Null when `peer` does not convert to a usable X25519 key; failures are not cached. The pointer
// refers into `keys_`, so use it before the next call, which may clear the map.
const std::array<std::uint8_t, 32>* PathCrypto::shared_key(const NodeId& peer) {
    if (auto it = keys_.find(peer); it != keys_.end()) return &it->second;
    std::array<std::uint8_t, 32> x_public{};
    if (crypto_sign_ed25519_pk_to_curve25519(x_public.data(), peer.data()) != 0) return nullptr;
    std::array<std::uint8_t, 32> key{};
    if (crypto_box_beforenm(key.data(), x_public.data(), x_secret_.data()) != 0) return nullptr;
    // A full cache is emptied whole, keys wiped first because clear() leaves their bytes in
    // memory. Peers still active just have theirs derived again.
    if (keys_.size() >= kMaxCachedPathKeys) {
        for (auto& [node, k] : keys_) sodium_memzero(k.data(), k.size());
        keys_.clear();
    }
    return &keys_.emplace(peer, key).first->second;
}

std::vector<std::uint8_t> PathCrypto::seal(const NodeId& to, const PathMessage& message) {
    const auto* key = shared_key(to);
    if (key == nullptr) return {};
    const auto body = encode_path_body(message);
    std::vector<std::uint8_t> out(kHeader + crypto_box_MACBYTES + body.size());
    std::memcpy(out.data(), kPathMagic.data(), kPathMagic.size());
    std::memcpy(out.data() + kPathMagic.size(), self_.data(), self_.size());
    std::uint8_t* nonce = out.data() + kPathMagic.size() + self_.size();
    // The same key serves both directions and every message to this peer, so a nonce must not
    // repeat; 24 random bytes make that negligible without a counter.
    randombytes_buf(nonce, crypto_box_NONCEBYTES);
    crypto_box_easy_afternm(out.data() + kHeader, body.data(), body.size(), nonce, key->data());
    return out;
}

std::optional<std::pair<NodeId, PathMessage>> PathCrypto::open(std::span<const std::uint8_t> data) {
    // At least 60 + 16 + 1 = 77 bytes, which keeps the subtractions below from wrapping and leaves
    // a body of one byte or more.
    if (!is_path_message(data) || data.size() < kHeader + crypto_box_MACBYTES + 1) return std::nullopt;
    NodeId sender{};
    std::memcpy(sender.data(), data.data() + kPathMagic.size(), sender.size());
    if (sender == self_) return std::nullopt;
    const auto* key = shared_key(sender);
    if (key == nullptr) return std::nullopt;
    const std::uint8_t* nonce = data.data() + kPathMagic.size() + sender.size();
    const std::size_t boxed = data.size() - kHeader;
    std::vector<std::uint8_t> body(boxed - crypto_box_MACBYTES);
    // The sender id is only a claim until here: a changed id selects another key, and the box does
    // not open.
    if (crypto_box_open_easy_afternm(body.data(), data.data() + kHeader, boxed, nonce, key->data()) != 0)
        return std::nullopt;
    auto message = decode_path_body(body);
    if (!message) return std::nullopt;
    return std::make_pair(sender, std::move(*message));
}

}  // namespace orvik::transport::detail
