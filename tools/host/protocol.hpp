#pragma once
// What the host puts on the wire besides relayed bytes: the access exchange at the start of a
// connection's first stream, and the codes it closes connections and streams with.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace orvik::host {

inline constexpr std::string_view kTunnelAlpn = "orvik-tunnel/1";

// Request: 0x01, credential length (16-bit big-endian), credential. Reply: 0x81 and a status byte.
inline constexpr std::uint8_t kAuthRequestTag = 0x01;
inline constexpr std::uint8_t kAuthReplyTag = 0x81;
inline constexpr std::size_t kAuthHeaderBytes = 3;
// Our credentials are 60 bytes; anything far longer is not one and is refused unread.
inline constexpr std::size_t kMaxCredentialBytes = 1024;

enum class AuthStatus : std::uint8_t {
    Granted = 0x00,
    Refused = 0x01,    // unknown, revoked or expired credential (not told apart on the wire)
    Malformed = 0x02,  // the first stream did not start with a well-formed request
};

inline std::array<std::uint8_t, 2> auth_reply(AuthStatus status) {
    return {kAuthReplyTag, static_cast<std::uint8_t>(status)};
}

// Connection close codes (QUIC application error codes), with the reason text sent along.
struct CloseCode {
    std::uint64_t code;
    std::string_view reason;
};
inline constexpr CloseCode kCloseShutdown{0, "host shutdown"};
inline constexpr CloseCode kCloseRefused{1, "access refused"};
inline constexpr CloseCode kCloseAuthTimeout{2, "authentication timeout"};
inline constexpr CloseCode kCloseBadRequest{3, "malformed authentication request"};
inline constexpr CloseCode kCloseRevoked{4, "access revoked"};
inline constexpr CloseCode kCloseExpired{5, "access expired"};
inline constexpr CloseCode kCloseCrowded{6, "too many connections awaiting access"};

// Stream reset / stop-sending codes.
inline constexpr std::uint64_t kStreamNotAuthenticated = 0x10;
inline constexpr std::uint64_t kStreamGatewayUnreachable = 0x11;
inline constexpr std::uint64_t kStreamRelayFailed = 0x12;

// Checks the first three bytes of a request; returns the credential length that follows.
Result<std::size_t> parse_auth_header(std::span<const std::uint8_t, kAuthHeaderBytes> header);

}  // namespace orvik::host
