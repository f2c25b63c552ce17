/*
 * Turns relay frames into typed values and back, and parses the relay URLs and address texts that
 * go with them. Encoders put the type byte first and return a new buffer, except encode_addressed,
 * which refills the caller's. Decoders check the length before they touch a field and report bad
 * input as an error. Several of them leave the type byte unread, so a receiver has to settle the
 * type first, for which frame_type exists. Nothing here keeps state between calls.
 */
#include "transport/relay/relay_protocol.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <sodium.h>
#include <boost/url/parse.hpp>

#include "common/text.hpp"

namespace orvik::transport::relay {
namespace {

// `body_size` only sets the capacity, so that the appends that follow do not reallocate. A shorter
// body is fine, as in a Welcome that carries IPv4.
std::vector<std::uint8_t> with_type(FrameType type, std::size_t body_size) {
    std::vector<std::uint8_t> out;
    out.reserve(1 + body_size);
    out.push_back(static_cast<std::uint8_t>(type));
    return out;
}

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The empty test comes first because the next one reads frame[0]. The size must match exactly, so
// trailing bytes are refused too: a challenge is 1 + 32 = 33 bytes. After success the caller may
// copy fields from fixed offsets.
Status expect(std::span<const std::uint8_t> frame, FrameType type, std::size_t body_size, const char* what) {
    if (frame.empty() || frame[0] != static_cast<std::uint8_t>(type) || frame.size() != 1 + body_size) {
        return Error(std::string("malformed ") + what + " frame (" + std::to_string(frame.size()) +
                     " bytes)");
    }
    return ok_status();
}

}  // namespace

// The range test relies on the enumerators running without gaps from Challenge (1) to Pong (9), so
// 0 and 10 both give nullopt. A type added after Pong needs the upper bound moved. The length is
// not checked here.
std::optional<FrameType> frame_type(std::span<const std::uint8_t> frame) {
    if (frame.empty() || frame[0] < static_cast<std::uint8_t>(FrameType::Challenge) ||
        frame[0] > static_cast<std::uint8_t>(FrameType::Pong)) {
        return std::nullopt;
    }
    return static_cast<FrameType>(frame[0]);
}

// `payload` must not point into `out`, because clearing and refilling `out` would change the bytes
// it views. Keeping the payload within kMaxPayload is up to the caller; decode_addressed refuses a
// longer one.
void encode_addressed(FrameType type, const NodeId& peer, std::span<const std::uint8_t> payload,
                      std::vector<std::uint8_t>& out) {
    // Appended rather than resized and overwritten: a relay writes every forwarded byte once.
    out.clear();
    out.reserve(1 + peer.size() + payload.size());
    out.push_back(static_cast<std::uint8_t>(type));
    out.insert(out.end(), peer.begin(), peer.end());
    out.insert(out.end(), payload.begin(), payload.end());
}

// The type byte is not looked at, so Send and Recv both decode here and the caller tells them
// apart. A frame of exactly 33 bytes is valid and has an empty payload.
Result<Addressed> decode_addressed(std::span<const std::uint8_t> frame) {
    if (frame.size() < 1 + sizeof(NodeId)) {
        return Error("malformed datagram frame (" + std::to_string(frame.size()) + " bytes)");
    }
    // kMaxFrame is 1 + 32 + 65,535 = 65,568 bytes, so this trips exactly when the payload exceeds
    // kMaxPayload, the figure the message gives.
    if (frame.size() > kMaxFrame)
        return Error("datagram larger than " + std::to_string(kMaxPayload) + " bytes");
    Addressed out;
    std::memcpy(out.peer.data(), frame.data() + 1, out.peer.size());
    out.payload = frame.subspan(1 + out.peer.size());
    return out;
}

std::vector<std::uint8_t> encode_challenge(const Challenge& challenge) {
    auto out = with_type(FrameType::Challenge, challenge.size());
    append(out, challenge);
    return out;
}

Result<Challenge> decode_challenge(std::span<const std::uint8_t> frame) {
    if (auto st = expect(frame, FrameType::Challenge, kChallengeSize, "challenge"); !st) return st.error();
    Challenge out;
    std::memcpy(out.data(), frame.data() + 1, out.size());
    return out;
}

std::vector<std::uint8_t> encode_auth(const Auth& auth) {
    auto out = with_type(FrameType::Auth, auth.node_id.size() + auth.signature.size());
    append(out, auth.node_id);
    append(out, auth.signature);
    return out;
}

Result<Auth> decode_auth(std::span<const std::uint8_t> frame) {
    // 1 + 32 + 64 = 97 bytes; the signature starts at offset 33, right after the node id.
    if (auto st = expect(frame, FrameType::Auth, sizeof(NodeId) + kSignatureSize, "auth"); !st)
        return st.error();
    Auth out;
    std::memcpy(out.node_id.data(), frame.data() + 1, out.node_id.size());
    std::memcpy(out.signature.data(), frame.data() + 1 + out.node_id.size(), out.signature.size());
    return out;
}

// Signer and verifier must build this from equal inputs in the same order, since one differing
// byte makes verify_auth fail. A 17-byte host over TLS gives 19 + 32 + 32 + 17 = 100 bytes.
std::vector<std::uint8_t> auth_message(const Challenge& challenge, std::span<const std::uint8_t> tls_binding,
                                       std::string_view host) {
    std::vector<std::uint8_t> out(kAuthDomain.size() + challenge.size() + tls_binding.size() + host.size());
    auto* p = out.data();
    std::memcpy(p, kAuthDomain.data(), kAuthDomain.size());
    p += kAuthDomain.size();
    std::memcpy(p, challenge.data(), challenge.size());
    p += challenge.size();
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    // The same goes for the host below.
    if (!tls_binding.empty()) std::memcpy(p, tls_binding.data(), tls_binding.size());
    p += tls_binding.size();
    if (!host.empty()) std::memcpy(p, host.data(), host.size());
    return out;
}

// The node id is itself the Ed25519 public key, so a valid signature shows that the sender holds
// the key behind the id it claims. That holds for this connection only if `message` was built from
// the challenge sent on it.
bool verify_auth(const Auth& auth, std::span<const std::uint8_t> message) {
    // libsodium also rejects non-canonical and small-order public keys here.
    return crypto_sign_verify_detached(auth.signature.data(), message.data(), message.size(),
                                       auth.node_id.data()) == 0;
}

std::vector<std::uint8_t> encode_welcome(const Welcome& welcome) {
    auto address = welcome.address;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    // Reserves for the longer IPv6 form, 20 bytes with the type; an IPv4 frame ends at 8.
    auto out = with_type(FrameType::Welcome, 1 + 16 + 2);
    if (address.is_v4()) {
        out.push_back(4);
        append(out, address.to_v4().to_bytes());
    } else {
        out.push_back(6);
        append(out, address.to_v6().to_bytes());
    }
    // High byte first: port 443 goes out as 0x01 0xbb.
    out.push_back(static_cast<std::uint8_t>(welcome.port >> 8));
    out.push_back(static_cast<std::uint8_t>(welcome.port & 0xff));
    return out;
}

Result<Welcome> decode_welcome(std::span<const std::uint8_t> frame) {
    if (frame.size() < 2 || frame[0] != static_cast<std::uint8_t>(FrameType::Welcome)) {
        return Error("malformed welcome frame");
    }
    Welcome out;
    std::span<const std::uint8_t> rest;
    // Family and total length have to agree, 8 bytes for IPv4 and 20 for IPv6. This leaves exactly
    // two bytes in `rest` for the port.
    if (frame[1] == 4 && frame.size() == 2 + 4 + 2) {
        boost::asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), frame.data() + 2, b.size());
        out.address = boost::asio::ip::address_v4(b);
        rest = frame.subspan(2 + 4);
    } else if (frame[1] == 6 && frame.size() == 2 + 16 + 2) {
        boost::asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), frame.data() + 2, b.size());
        out.address = boost::asio::ip::address_v6(b);
        rest = frame.subspan(2 + 16);
    } else {
        return Error("malformed welcome frame");
    }
    out.port = static_cast<std::uint16_t>((rest[0] << 8) | rest[1]);
    return out;
}

std::vector<std::uint8_t> encode_refused(std::string_view reason) {
    // The cut counts bytes and keeps the frame within the 257 bytes that decode_refused accepts.
    reason = reason.substr(0, kMaxReason);
    auto out = with_type(FrameType::Refused, reason.size());
    out.insert(out.end(), reason.begin(), reason.end());
    return out;
}

Result<std::string> decode_refused(std::span<const std::uint8_t> frame) {
    // A lone type byte is a valid refusal with an empty reason.
    if (frame.empty() || frame[0] != static_cast<std::uint8_t>(FrameType::Refused) ||
        frame.size() > 1 + kMaxReason) {
        return Error("malformed refused frame");
    }
    return std::string(frame.begin() + 1, frame.end());
}

std::vector<std::uint8_t> encode_node_frame(FrameType type, const NodeId& node) {
    auto out = with_type(type, node.size());
    append(out, node);
    return out;
}

// Only the length is checked, so the caller must already know the frame's type.
Result<NodeId> decode_node_frame(std::span<const std::uint8_t> frame) {
    if (frame.size() != 1 + sizeof(NodeId)) return Error("malformed node frame");
    NodeId out;
    std::memcpy(out.data(), frame.data() + 1, out.size());
    return out;
}

std::vector<std::uint8_t> encode_ping(FrameType type, const PingData& data) {
    auto out = with_type(type, data.size());
    append(out, data);
    return out;
}

// Ping and Pong share this layout and the type is not checked; the caller has to know which one
// arrived.
Result<PingData> decode_ping(std::span<const std::uint8_t> frame) {
    if (frame.size() != 1 + kPingDataSize) return Error("malformed ping frame");
    PingData out;
    std::memcpy(out.data(), frame.data() + 1, out.size());
    return out;
}

Result<RelayUrl> parse_relay_url(std::string_view text) {
    // A scheme is required. "relay.example:443" parses with "relay.example" as its scheme and is
    // then refused by the scheme test below.
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return Error("invalid relay URL \"" + std::string(text) + "\": " + parsed.error().message());
    const auto& u = *parsed;
    RelayUrl out;
    const auto scheme = u.scheme_id();
    if (scheme == boost::urls::scheme::ws || scheme == boost::urls::scheme::http) {
        out.tls = false;
    } else if (scheme == boost::urls::scheme::wss || scheme == boost::urls::scheme::https) {
        out.tls = true;
    } else {
        return Error("relay URL \"" + std::string(text) + "\" must use ws, wss, http or https");
    }
    if (u.has_userinfo() || u.has_fragment()) {
        return Error("relay URL \"" + std::string(text) + "\" must not carry user info or a fragment");
    }
    if (u.host_type() == boost::urls::host_type::none || u.encoded_host().empty()) {
        return Error("relay URL \"" + std::string(text) + "\" has no host");
    }
    if (u.host_type() == boost::urls::host_type::ipv6) {
        out.host = u.host_ipv6_address().to_string();
    } else if (u.host_type() == boost::urls::host_type::ipvfuture) {
        return Error("relay URL \"" + std::string(text) + "\" has an unsupported host");
    } else {
        out.host = u.host_address();
    }
    if (u.has_port()) {
        if (u.port().empty() || u.port_number() == 0) {
            return Error("relay URL \"" + std::string(text) + "\" has an invalid port");
        }
        out.port = std::to_string(u.port_number());
    } else {
        out.port = out.tls ? "443" : "80";
    }
    out.host_header = std::string(u.encoded_host_and_port());
    std::string path(u.encoded_path());
    if (path.empty() || path == "/") path = std::string(kRelayPath);
    out.target = path;
    if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
    return out;
}

std::string endpoint_text(const boost::asio::ip::address& address, std::uint16_t port) {
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        // Prints a mapped address as plain IPv4, the same form that encode_welcome sends.
        if (v6.is_v4_mapped()) {
            return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string() + ":" +
                   std::to_string(port);
        }
        return "[" + v6.to_string() + "]:" + std::to_string(port);
    }
    return address.to_string() + ":" + std::to_string(port);
}

Result<HostPort> parse_host_port(std::string_view text) {
    const auto bad = [&] { return Error("invalid address \"" + std::string(text) + "\" (want ADDR:PORT)"); };
    // The last colon separates the port, so "[::1]:5" splits into "[::1]" and "5". A bare "::1"
    // splits too, but its host part still holds a colon and is refused below.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) return bad();
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return bad();  // IPv6 needs brackets
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses trailing text such as "80x", and the range check must precede the
    // narrowing cast. Port 0 is accepted here, unlike in parse_relay_url.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65'535) return bad();
    boost::system::error_code aec;
    // Takes address literals only; a name such as "localhost" is an error and no lookup is made.
    auto address = boost::asio::ip::make_address(std::string(host), aec);
    if (aec) return bad();
    return HostPort{address, static_cast<std::uint16_t>(value)};
}

std::string node_id_short(const NodeId& id) {
    // Different ids can share these four bytes, so the text does not serve as a key.
    return hex_lower(id.data(), 4);
}

}  // namespace orvik::transport::relay
