#pragma once
// Path-validation messages: the small boxed pings, pongs and address offers that peers exchange
// to find and keep a direct UDP path. They travel over UDP beside QUIC packets and through relays.
// Each is sealed with crypto_box between the two node keys (converted to X25519), so only the
// named peer can read one and nobody can forge one. Layout in README.md ("Path validation").

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "transport/identity.hpp"
#include "transport/node_id.hpp"

namespace orvik::transport::detail {

// First bytes of every path message. A QUIC v1 packet always has its fixed bit (0x40) set in the
// first byte, so a leading zero byte can never be QUIC.
inline constexpr std::array<std::uint8_t, 4> kPathMagic = {0x00, 'O', 'V', 'P'};
// Offers carry at most this many addresses; more are ignored.
inline constexpr std::size_t kMaxOfferedAddresses = 16;

using TxId = std::array<std::uint8_t, 12>;

struct PathMessage {
    enum class Type : std::uint8_t { Ping = 1, Pong = 2, Offer = 3 } type = Type::Ping;
    TxId txid{};  // Ping, Pong
    // Ping: the sender reads pongs that carry `instance`. Older pingers leave it false and get
    // the pong layout they know.
    bool wants_instance = false;
    // Pong: the answering endpoint's per-start value, when the ping asked for it. A new value on
    // the same node means the peer process started again and our connections to it are gone.
    std::optional<std::uint64_t> instance;
    boost::asio::ip::udp::endpoint observed;            // Pong without instance: where the Ping came from
    std::vector<boost::asio::ip::udp::endpoint> addrs;  // Offer: the sender's candidates

    bool operator==(const PathMessage&) const = default;
};

bool is_path_message(std::span<const std::uint8_t> data);

// The plain body inside the box. Bytes after the fields a type defines are ignored, so a later
// version may append fields; unknown types are refused. Pure functions, for the fuzzer too.
std::vector<std::uint8_t> encode_path_body(const PathMessage& message);
std::optional<PathMessage> decode_path_body(std::span<const std::uint8_t> body);

// Seals and opens messages for one node. Not thread-safe: used on the endpoint's strand.
class PathCrypto {
public:
    explicit PathCrypto(const Identity& identity);
    ~PathCrypto();
    PathCrypto(const PathCrypto&) = delete;
    PathCrypto& operator=(const PathCrypto&) = delete;

    // Empty when `to` is not a usable key.
    std::vector<std::uint8_t> seal(const NodeId& to, const PathMessage& message);
    // The sender and the message, or nothing for anything malformed, forged or not meant for us.
    std::optional<std::pair<NodeId, PathMessage>> open(std::span<const std::uint8_t> data);

private:
    const std::array<std::uint8_t, 32>* shared_key(const NodeId& peer);

    NodeId self_{};
    std::array<std::uint8_t, 32> x_secret_{};
    std::unordered_map<NodeId, std::array<std::uint8_t, 32>, NodeIdHash> keys_;
};

}  // namespace orvik::transport::detail
