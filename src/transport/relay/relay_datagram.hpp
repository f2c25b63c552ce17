#pragma once
// The relay's UDP carrier: one datagram per message, each a magic byte, a type byte and fixed fields.
// A node proves its source address with a cookie the relay sends there before it may register, and
// every later datagram carries the registration's token, so an off-path sender can neither register
// an address it does not hold nor speak for a node that did. README.md in this folder describes it.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "common/error.hpp"
#include "transport/relay/relay_protocol.hpp"

namespace orvik::transport::relay {

// First byte of every carrier datagram: a stray datagram of another protocol is dropped at once.
inline constexpr std::uint8_t kDatagramMagic = 0xD7;
inline constexpr std::size_t kDatagramHeader = 2;  // magic, type
inline constexpr std::size_t kTokenSize = 8;
// Cookie: the second it was issued (8, big-endian, the relay's clock) and a keyed BLAKE2b-256 of
// that second and the source address, so the relay keeps no state for a sender that only says hello.
inline constexpr std::size_t kCookieMacSize = 32;
inline constexpr std::size_t kCookieSize = 8 + kCookieMacSize;
// A Hello is as long as the Cookie that answers it: a forged source gains no amplification.
inline constexpr std::size_t kHelloSize = kDatagramHeader + kCookieSize;
// Host header as the client dialled it, signed in Register.
inline constexpr std::size_t kMaxHostSize = 255;
// Refused reasons stay shorter than the smallest Register they answer.
inline constexpr std::size_t kMaxUdpReason = 64;
// Largest UDP payload (IPv4 and IPv6 alike).
inline constexpr std::size_t kMaxUdpDatagram = 65'507;
// Bytes in front of a forwarded payload in Send and Recv.
inline constexpr std::size_t kAddressedHeader = kDatagramHeader + kTokenSize + sizeof(NodeId);
// Largest payload a Send or Recv datagram carries.
inline constexpr std::size_t kMaxUdpPayload = kMaxUdpDatagram - kAddressedHeader;
// Signed in Register, so a UDP registration means nothing to the TCP exchange and the other way.
inline constexpr std::string_view kUdpAuthDomain = "orvik-relay-udp-auth-v1";

// A cookie is good this long after it was issued.
inline constexpr std::chrono::seconds kCookieLifetime{10};
// The client's Ping interval: it keeps NAT bindings alive and shows the relay still answers.
inline constexpr std::chrono::milliseconds kUdpPingInterval{1'500};
// No datagram from the relay this long (three Pings unanswered): the UDP carrier is given up and,
// in auto, the TCP one takes over well inside QUIC's 15 s idle timeout, so connections survive.
inline constexpr std::chrono::milliseconds kUdpSilence{5'000};
// Hello and Register are sent this often without an answer before UDP counts as blocked.
inline constexpr std::chrono::milliseconds kUdpAnswerDeadline{1'000};
inline constexpr int kUdpTries = 3;
// In auto, the TCP/TLS connection starts this long after the first Hello unless the relay answered:
// a relay UDP reaches answers within a round trip, and where UDP is dropped TCP is late by this only.
inline constexpr std::chrono::milliseconds kUdpHeadStart{250};

enum class DatagramType : std::uint8_t {
    Hello = 1,       // client -> relay: zero padding up to kHelloSize
    Cookie = 2,      // relay -> client: cookie
    Register = 3,    // client -> relay: cookie, node id, signature, host header (rest)
    Registered = 4,  // relay -> client: token, the client's address as the relay sees it
    Refused = 5,     // relay -> client: reason text (a source that proved itself only)
    Send = 6,        // client -> relay: token, destination node id, payload
    Recv = 7,        // relay -> client: token, source node id, payload
    PeerGone = 8,    // relay -> client: token, node id: a Send named a node that is not registered
    Ping = 9,        // client -> relay: token, 8 opaque bytes
    Pong = 10,       // relay -> client: token, the Ping's 8 bytes
    Unknown = 11,    // relay -> client: the token of a datagram the relay holds no registration for
};

using Token = std::array<std::uint8_t, kTokenSize>;
using Cookie = std::array<std::uint8_t, kCookieSize>;

// One decoded datagram; only the fields of its type are set. Spans point into the datagram.
struct Datagram {
    DatagramType type = DatagramType::Hello;
    Token token{};    // Registered, Send, Recv, PeerGone, Ping, Pong, Unknown
    NodeId node{};    // Register (the node), Send (to), Recv (from), PeerGone
    Cookie cookie{};  // Cookie, Register
    std::array<std::uint8_t, kSignatureSize> signature{};  // Register
    std::string_view host;                                 // Register
    std::span<const std::uint8_t> payload;                 // Send, Recv
    PingData ping{};                                       // Ping, Pong
    Welcome observed;                                      // Registered
    std::string reason;                                    // Refused
};

// Any datagram either side may receive; anything malformed, short, long or of an unknown type is an error.
Result<Datagram> decode_datagram(std::span<const std::uint8_t> datagram);

std::vector<std::uint8_t> encode_hello();
std::vector<std::uint8_t> encode_cookie(const Cookie& cookie);
struct Registration {
    Cookie cookie{};
    NodeId node{};
    std::array<std::uint8_t, kSignatureSize> signature{};
    std::string host;  // at most kMaxHostSize bytes
};
std::vector<std::uint8_t> encode_register(const Registration& registration);
std::vector<std::uint8_t> encode_registered(const Token& token, const Welcome& observed);
std::vector<std::uint8_t> encode_udp_refused(std::string_view reason);
// Send and Recv with `payload` behind the header; `out` keeps its capacity. `prefix` goes in front of
// the payload (a bundle's kind byte and length), so a packet is copied once.
void encode_udp_addressed(DatagramType type, const Token& token, const NodeId& node,
                          std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> payload,
                          std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> encode_udp_peer_gone(const Token& token, const NodeId& node);
std::vector<std::uint8_t> encode_udp_ping(DatagramType type, const Token& token, const PingData& data);
std::vector<std::uint8_t> encode_unknown(const Token& token);

// What a node signs to register: domain || cookie || Host header as dialled.
std::vector<std::uint8_t> udp_auth_message(const Cookie& cookie, std::string_view host);

// Makes and checks cookies for source addresses; the time is passed in (seconds on any steady clock).
class CookieJar {
public:
    using Key = std::array<std::uint8_t, 32>;
    CookieJar();  // a random key
    explicit CookieJar(const Key& key) : key_(key) {}

    Cookie make(const boost::asio::ip::udp::endpoint& source, std::uint64_t now_s) const;
    // True only for a cookie this jar made for exactly this address and port, within its lifetime.
    bool check(const Cookie& cookie, const boost::asio::ip::udp::endpoint& source, std::uint64_t now_s) const;

private:
    std::array<std::uint8_t, kCookieMacSize> mac(std::uint64_t issued,
                                                 const boost::asio::ip::udp::endpoint& source) const;
    Key key_;
};

}  // namespace orvik::transport::relay
