/*
 * Turns relay messages into UDP datagrams and back, and makes and verifies the cookies that tie a
 * sender to its address. Most encoders start from header() and append fields in the order
 * decode_datagram() takes them off, so a layout change has to be made on both sides. Decoding
 * checks a type's length first and copies fields afterwards, because the copying helper has no
 * bounds check of its own. CookieJar's only state is its key: a cookie is verified by computing
 * its MAC again from the issue time it carries and the address it came from.
 */
#include "transport/relay/relay_datagram.hpp"

#include <cstring>

#include <sodium.h>

namespace orvik::transport::relay {
namespace {

using udp = boost::asio::ip::udp;

// `body` only sizes the reservation. The vector comes back holding two bytes, and the caller
// appends the rest without a reallocation if its estimate was right.
std::vector<std::uint8_t> header(DatagramType type, std::size_t body) {
    std::vector<std::uint8_t> out;
    out.reserve(kDatagramHeader + body);
    out.push_back(kDatagramMagic);
    out.push_back(static_cast<std::uint8_t>(type));
    return out;
}

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Copies N bytes and moves `in` past them, so successive calls walk the fields in wire order. The
// caller must already have checked that N bytes are left.
template <std::size_t N>
void take(std::span<const std::uint8_t>& in, std::array<std::uint8_t, N>& out) {
    std::memcpy(out.data(), in.data(), N);
    in = in.subspan(N);
}

// `size` is the whole datagram, header included, even where the failed check looked at the body
// alone.
Error malformed(const char* what, std::size_t size) {
    return Error(std::string("malformed ") + what + " datagram (" + std::to_string(size) + " bytes)");
}

// The address bytes a cookie covers: IPv6 or IPv4-mapped, so one source has one form.
std::array<std::uint8_t, 18> address_bytes(const udp::endpoint& source) {
    auto address = source.address();
    const auto v6 = address.is_v4()
                        ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4())
                        : address.to_v6();
    std::array<std::uint8_t, 18> out{};
    const auto bytes = v6.to_bytes();
    std::memcpy(out.data(), bytes.data(), bytes.size());
    // Port in network order: 443 becomes 0x01, 0xBB. It is covered too, so a cookie fails for
    // another port of the same host.
    out[16] = static_cast<std::uint8_t>(source.port() >> 8);
    out[17] = static_cast<std::uint8_t>(source.port() & 0xff);
    return out;
}

}  // namespace

Result<Datagram> decode_datagram(std::span<const std::uint8_t> in) {
    const std::size_t size = in.size();
    // The length test comes first, so in[0] is not read from an empty datagram.
    if (size < kDatagramHeader || in[0] != kDatagramMagic) return malformed("relay", size);
    if (size > kMaxUdpDatagram) return malformed("oversize relay", size);
    Datagram d;
    // Kept as a raw byte so that a value outside the enum reaches the default case and can be
    // reported as a number.
    const std::uint8_t type = in[1];
    in = in.subspan(kDatagramHeader);
    switch (type) {
        case static_cast<std::uint8_t>(DatagramType::Hello):
            // Compares the whole datagram, header included, while the other cases measure the
            // body. A longer Hello passes, and the padding is not looked at.
            if (size < kHelloSize) return malformed("hello", size);
            d.type = DatagramType::Hello;
            return d;
        case static_cast<std::uint8_t>(DatagramType::Cookie):
            if (in.size() != kCookieSize) return malformed("cookie", size);
            d.type = DatagramType::Cookie;
            take(in, d.cookie);
            return d;
        case static_cast<std::uint8_t>(DatagramType::Register): {
            constexpr std::size_t fixed = kCookieSize + sizeof(NodeId) + kSignatureSize;
            // The host has no length field: it is whatever follows the fixed part, from 0 to
            // kMaxHostSize bytes.
            if (in.size() < fixed || in.size() > fixed + kMaxHostSize) return malformed("register", size);
            d.type = DatagramType::Register;
            take(in, d.cookie);
            take(in, d.node);
            take(in, d.signature);
            d.host = std::string_view(reinterpret_cast<const char*>(in.data()), in.size());
            return d;
        }
        case static_cast<std::uint8_t>(DatagramType::Registered): {
            // Only guarantees the token and one byte more; decode_welcome() judges the address
            // itself.
            if (in.size() < kTokenSize + 1) return malformed("registered", size);
            d.type = DatagramType::Registered;
            take(in, d.token);
            // The address has the Welcome frame's layout behind its type byte.
            std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(FrameType::Welcome)};
            frame.insert(frame.end(), in.begin(), in.end());
            auto welcome = decode_welcome(frame);
            if (!welcome) return malformed("registered", size);
            d.observed = *welcome;
            return d;
        }
        case static_cast<std::uint8_t>(DatagramType::Refused):
            if (in.size() > kMaxUdpReason) return malformed("refused", size);
            d.type = DatagramType::Refused;
            // Copied, unlike host and payload, so the reason stays valid after the receive buffer
            // is reused.
            d.reason.assign(in.begin(), in.end());
            return d;
        case static_cast<std::uint8_t>(DatagramType::Send):
        case static_cast<std::uint8_t>(DatagramType::Recv):
            if (in.size() < kTokenSize + sizeof(NodeId)) return malformed("addressed", size);
            d.type = static_cast<DatagramType>(type);
            take(in, d.token);
            take(in, d.node);
            // May be empty. The client's read loop receives into the same buffer again, so a
            // handler must use or copy the payload before it returns.
            d.payload = in;
            return d;
        case static_cast<std::uint8_t>(DatagramType::PeerGone):
            if (in.size() != kTokenSize + sizeof(NodeId)) return malformed("peer gone", size);
            d.type = DatagramType::PeerGone;
            take(in, d.token);
            take(in, d.node);
            return d;
        case static_cast<std::uint8_t>(DatagramType::Ping):
        case static_cast<std::uint8_t>(DatagramType::Pong):
            if (in.size() != kTokenSize + kPingDataSize) return malformed("ping", size);
            d.type = static_cast<DatagramType>(type);
            take(in, d.token);
            take(in, d.ping);
            return d;
        case static_cast<std::uint8_t>(DatagramType::Unknown):
            if (in.size() != kTokenSize) return malformed("unknown-token", size);
            d.type = DatagramType::Unknown;
            take(in, d.token);
            return d;
        default:
            return Error("relay datagram of unknown type " + std::to_string(type));
    }
}

std::vector<std::uint8_t> encode_hello() {
    auto out = header(DatagramType::Hello, kCookieSize);
    // Zero-fills the 40 bytes behind the two header bytes, 42 in all, which is the least
    // decode_datagram() accepts.
    out.resize(kHelloSize, 0);
    return out;
}

std::vector<std::uint8_t> encode_cookie(const Cookie& cookie) {
    auto out = header(DatagramType::Cookie, cookie.size());
    append(out, cookie);
    return out;
}

std::vector<std::uint8_t> encode_register(const Registration& r) {
    // Cut to the limit the decoder enforces, as a longer host would have the whole Register
    // rejected.
    const std::string_view host = std::string_view(r.host).substr(0, kMaxHostSize);
    auto out = header(DatagramType::Register, kCookieSize + sizeof(NodeId) + kSignatureSize + host.size());
    append(out, r.cookie);
    append(out, r.node);
    append(out, r.signature);
    out.insert(out.end(), host.begin(), host.end());
    return out;
}

std::vector<std::uint8_t> encode_registered(const Token& token, const Welcome& observed) {
    const auto welcome = encode_welcome(observed);
    auto out = header(DatagramType::Registered, kTokenSize + welcome.size());
    append(out, token);
    // Skips the frame's type byte, which decode_datagram() puts back before it calls
    // decode_welcome().
    out.insert(out.end(), welcome.begin() + 1, welcome.end());
    return out;
}

std::vector<std::uint8_t> encode_udp_refused(std::string_view reason) {
    reason = reason.substr(0, kMaxUdpReason);
    auto out = header(DatagramType::Refused, reason.size());
    out.insert(out.end(), reason.begin(), reason.end());
    return out;
}

void encode_udp_addressed(DatagramType type, const Token& token, const NodeId& node,
                          std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> payload,
                          std::vector<std::uint8_t>& out) {
    // `prefix` and `payload` must not point into `out`, since it is cleared before they are read.
    // No size limit is applied here: the caller keeps prefix and payload together within
    // kMaxUdpPayload, as queue_udp_packets() does.
    out.clear();
    out.reserve(kAddressedHeader + prefix.size() + payload.size());
    out.push_back(kDatagramMagic);
    out.push_back(static_cast<std::uint8_t>(type));
    append(out, token);
    append(out, node);
    append(out, prefix);
    append(out, payload);
}

std::vector<std::uint8_t> encode_udp_peer_gone(const Token& token, const NodeId& node) {
    auto out = header(DatagramType::PeerGone, kTokenSize + node.size());
    append(out, token);
    append(out, node);
    return out;
}

std::vector<std::uint8_t> encode_udp_ping(DatagramType type, const Token& token, const PingData& data) {
    auto out = header(type, kTokenSize + data.size());
    append(out, token);
    append(out, data);
    return out;
}

std::vector<std::uint8_t> encode_unknown(const Token& token) {
    auto out = header(DatagramType::Unknown, kTokenSize);
    append(out, token);
    return out;
}

// The parts need no separators: the domain is constant, the cookie has a fixed size and the host
// takes the rest. A 9-byte host gives 23 + 40 + 9 = 72 bytes. Signer and verifier must build
// exactly the same bytes.
std::vector<std::uint8_t> udp_auth_message(const Cookie& cookie, std::string_view host) {
    // Sized once and copied into: GCC 12 warns wrongly about appending to a fresh vector here.
    std::vector<std::uint8_t> out(kUdpAuthDomain.size() + cookie.size() + host.size());
    auto* p = out.data();
    std::memcpy(p, kUdpAuthDomain.data(), kUdpAuthDomain.size());
    p += kUdpAuthDomain.size();
    std::memcpy(p, cookie.data(), cookie.size());
    p += cookie.size();
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!host.empty()) std::memcpy(p, host.data(), host.size());
    return out;
}

CookieJar::CookieJar() {
    // Each jar made this way draws its own key, so cookies from an earlier jar stop verifying once
    // it is replaced.
    randombytes_buf(key_.data(), key_.size());
}

std::array<std::uint8_t, kCookieMacSize> CookieJar::mac(std::uint64_t issued,
                                                        const udp::endpoint& source) const {
    std::array<std::uint8_t, 8 + 18> input{};
    // Big-endian, the same order make() writes: second 300 ends in 0x01, 0x2C.
    for (int i = 0; i < 8; ++i) input[i] = static_cast<std::uint8_t>(issued >> (56 - 8 * i));
    const auto address = address_bytes(source);
    std::memcpy(input.data() + 8, address.data(), address.size());
    std::array<std::uint8_t, kCookieMacSize> out{};
    crypto_generichash(out.data(), out.size(), input.data(), input.size(), key_.data(), key_.size());
    return out;
}

// The issue time travels in clear in front of the MAC, because check() needs it to repeat the
// computation.
Cookie CookieJar::make(const udp::endpoint& source, std::uint64_t now_s) const {
    Cookie out{};
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(now_s >> (56 - 8 * i));
    const auto m = mac(now_s, source);
    std::memcpy(out.data() + 8, m.data(), m.size());
    return out;
}

bool CookieJar::check(const Cookie& cookie, const udp::endpoint& source, std::uint64_t now_s) const {
    std::uint64_t issued = 0;
    for (int i = 0; i < 8; ++i) issued = (issued << 8) | cookie[i];
    // The first test also keeps the unsigned subtraction from wrapping. A cookie issued at 100
    // passes at 110 and fails at 111 or at 99. Nothing marks a cookie as used, so a Register the
    // client sends again with the same one still passes within the lifetime.
    if (issued > now_s || now_s - issued > static_cast<std::uint64_t>(kCookieLifetime.count())) return false;
    const auto m = mac(issued, source);
    // Compares in constant time, so the duration does not tell how many leading bytes matched; 0
    // means equal.
    return sodium_memcmp(m.data(), cookie.data() + 8, m.size()) == 0;
}

}  // namespace orvik::transport::relay
