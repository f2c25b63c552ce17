#pragma once
// Wire format shared by orvik-relay and RelayClient. One WebSocket binary message carries one frame:
// a type byte followed by fixed fields. README.md in this folder describes the exchange.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/error.hpp"
#include "transport/node_id.hpp"

namespace orvik::transport::relay {

using transport::NodeId;

// The WebSocket upgrade path; a URL with an empty path or "/" dials this one.
inline constexpr std::string_view kRelayPath = "/relay";
// Prefix of every signed Auth message, so the signature cannot be replayed in another protocol.
inline constexpr std::string_view kAuthDomain = "orvik-relay-auth-v1";
// Label for the TLS exporter that binds Auth to the TLS session it was sent in.
inline constexpr std::string_view kTlsExporterLabel = "EXPORTER-orvik-relay-auth-v1";

inline constexpr std::size_t kChallengeSize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kTlsBindingSize = 32;
inline constexpr std::size_t kPingDataSize = 8;
// Largest forwarded datagram. QUIC packets are about 1,200-1,500 bytes; this leaves ample room.
inline constexpr std::size_t kMaxPayload = 65'535;
// Largest frame either side accepts (Send/Recv with a full payload); a bigger message drops the sender.
inline constexpr std::size_t kMaxFrame = 1 + 32 + kMaxPayload;
// Longest Refused reason text (bytes); longer reasons are cut.
inline constexpr std::size_t kMaxReason = 256;

// From accepting the TCP connection to a verified Auth, including TLS and the HTTP upgrade.
inline constexpr std::chrono::milliseconds kAuthTimeout{5'000};
// A peer silent this long (no frame of any kind) is dropped; Pings go out after half of it.
inline constexpr std::chrono::milliseconds kIdleTimeout{30'000};

// Per-connection send queue; frames beyond either bound are dropped like UDP packets.
inline constexpr std::size_t kQueueFrames = 1'024;
inline constexpr std::size_t kQueueBytes = 4 * 1'024 * 1'024;
// Pongs and Pings waiting to go out, either side; a peer that floods Pings loses the surplus answers.
inline constexpr std::size_t kControlQueueFrames = 16;

enum class FrameType : std::uint8_t {
    Challenge = 1,  // server -> client: 32 random bytes
    Auth = 2,       // client -> server: node id, signature
    Welcome = 3,    // server -> client: the client's address as the relay sees it
    Refused = 4,    // server -> client: reason text, then the server closes
    Send = 5,       // client -> server: destination node id, payload
    Recv = 6,       // server -> client: source node id, payload
    PeerGone = 7,   // server -> client: a Send named a node that is not connected
    Ping = 8,       // either way: 8 opaque bytes
    Pong = 9,       // either way: the Ping's 8 bytes echoed
};

std::optional<FrameType> frame_type(std::span<const std::uint8_t> frame);

// Send and Recv: type, node id, payload. The encoders reuse `out`'s capacity.
void encode_addressed(FrameType type, const NodeId& peer, std::span<const std::uint8_t> payload,
                      std::vector<std::uint8_t>& out);
struct Addressed {
    NodeId peer;
    std::span<const std::uint8_t> payload;  // points into the frame
};
Result<Addressed> decode_addressed(std::span<const std::uint8_t> frame);

using Challenge = std::array<std::uint8_t, kChallengeSize>;
std::vector<std::uint8_t> encode_challenge(const Challenge& challenge);
Result<Challenge> decode_challenge(std::span<const std::uint8_t> frame);

struct Auth {
    NodeId node_id;
    std::array<std::uint8_t, kSignatureSize> signature;
};
std::vector<std::uint8_t> encode_auth(const Auth& auth);
Result<Auth> decode_auth(std::span<const std::uint8_t> frame);

// The bytes the client signs: domain || challenge || TLS binding (TLS only, else empty) || Host header
// as the client sent it. The binding ties the signature to one TLS session, the Host to the relay dialled.
std::vector<std::uint8_t> auth_message(const Challenge& challenge, std::span<const std::uint8_t> tls_binding,
                                       std::string_view host);
bool verify_auth(const Auth& auth, std::span<const std::uint8_t> message);

struct Welcome {
    boost::asio::ip::address address;
    std::uint16_t port = 0;
};
std::vector<std::uint8_t> encode_welcome(const Welcome& welcome);
Result<Welcome> decode_welcome(std::span<const std::uint8_t> frame);

std::vector<std::uint8_t> encode_refused(std::string_view reason);
Result<std::string> decode_refused(std::span<const std::uint8_t> frame);

std::vector<std::uint8_t> encode_node_frame(FrameType type, const NodeId& node);  // PeerGone
Result<NodeId> decode_node_frame(std::span<const std::uint8_t> frame);

using PingData = std::array<std::uint8_t, kPingDataSize>;
std::vector<std::uint8_t> encode_ping(FrameType type, const PingData& data);  // Ping or Pong
Result<PingData> decode_ping(std::span<const std::uint8_t> frame);

// A relay URL split into what the dialler needs.
struct RelayUrl {
    bool tls = false;         // wss:// or https://
    std::string host;         // for the resolver and TLS name checks; IPv6 without brackets
    std::string port;         // explicit or the scheme's default
    std::string host_header;  // host[:port] exactly as written in the URL; also signed in Auth
    std::string target;       // path and query; "/relay" when the URL has none
};
// Accepts ws, wss, http and https URLs without user info or fragment.
Result<RelayUrl> parse_relay_url(std::string_view url);

// "1.2.3.4:5" or "[::1]:5".
std::string endpoint_text(const boost::asio::ip::address& address, std::uint16_t port);
// The inverse; the port is required.
struct HostPort {
    boost::asio::ip::address address;
    std::uint16_t port = 0;
};
Result<HostPort> parse_host_port(std::string_view text);

// Short form of a node id for log lines: its first 8 hex digits.
std::string node_id_short(const NodeId& id);

}  // namespace orvik::transport::relay
