/*
 * Checks where the headers and payload of a TCP packet lie, cuts numbered segments out of it and
 * fills in checksums. Both the count and the cutting start from tcp_layout, so they agree on which
 * packets qualify. Nothing is kept between calls: each segment is computed from the unchanged
 * source and its index. Checksums go through sum_words, then fold, then a complement.
 */
#include "linkemu/offload.hpp"

#include <algorithm>
#include <cstring>

namespace orvik::linkemu {
namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kFin = 0x01, kPsh = 0x08, kCwr = 0x80;

std::uint16_t load16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
void store16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
// For the offload header's fields; packet fields are big-endian and go through load16. Bytes 78 05
// give 0x0578, which is 1400.
std::uint16_t little16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// One's-complement sum of big-endian 16-bit words, not yet folded.
std::uint64_t sum_words(const std::uint8_t* p, std::size_t n, std::uint64_t sum = 0) {
    for (; n >= 2; p += 2, n -= 2) sum += load16(p);
    // An odd last byte is the high half of a word padded with zero: 0xab adds 0xab00. Only the
    // last piece of a running sum may therefore have an odd length.
    if (n == 1) sum += static_cast<std::uint64_t>(p[0]) << 8;
    return sum;
}

// Adds the carries back in until 16 bits remain. One pass may not be enough: 0x2ffff becomes
// 0x10001, then 0x0002.
std::uint16_t fold(std::uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

struct TcpLayout {
    bool v4;
    std::size_t ip_header;
    std::size_t headers;  // IP and TCP
    std::size_t payload;
};

std::optional<TcpLayout> tcp_layout(std::span<const std::uint8_t> p) {
    if (p.empty()) return std::nullopt;
    TcpLayout l{};
    const int version = p[0] >> 4;
    if (version == 4) {
        l.v4 = true;
        l.ip_header = static_cast<std::size_t>(p[0] & 0x0f) * 4;
        if (l.ip_header < 20 || p.size() < l.ip_header || p[9] != kTcp) return std::nullopt;
    } else if (version == 6) {
        l.ip_header = 40;
        if (p.size() < l.ip_header || p[6] != kTcp) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (p.size() < l.ip_header + 20) return std::nullopt;
    // The high four bits count 32-bit words: 0x80 means 32 bytes, so after a 20-byte IP header the
    // payload starts at 52.
    l.headers = l.ip_header + static_cast<std::size_t>(p[l.ip_header + 12] >> 4) * 4;
    if (l.headers < l.ip_header + 20 || p.size() < l.headers) return std::nullopt;
    l.payload = p.size() - l.headers;
    return l;
}

}  // namespace

std::optional<OffloadHeader> OffloadHeader::read(std::span<const std::uint8_t> b) {
    if (b.size() < kSize) return std::nullopt;
    return OffloadHeader{b[0], b[1], little16(&b[2]), little16(&b[4]), little16(&b[6]), little16(&b[8])};
}

// The field's present content is part of the sum, so the call belongs once on each packet, before
// anything else fills the field.
bool complete_checksum(std::span<std::uint8_t> packet, std::size_t start, std::size_t offset) {
    if (start > packet.size() || start + offset + 2 > packet.size()) return false;
    std::uint16_t sum =
        static_cast<std::uint16_t>(~fold(sum_words(packet.data() + start, packet.size() - start)));
    // UDP sends a computed zero as all ones (zero means "no checksum" there); TCP takes either.
    if (sum == 0) sum = 0xffff;
    store16(packet.data() + start + offset, sum);
    return true;
}

std::optional<std::size_t> tcp_segment_count(std::span<const std::uint8_t> packet, std::size_t segment_size) {
    const auto l = tcp_layout(packet);
    if (!l || segment_size == 0) return std::nullopt;
    // Rounds up: 3000 bytes at 1400 give 4399 / 1400 = 3. A packet without payload still counts as
    // one.
    return std::max<std::size_t>(1, (l->payload + segment_size - 1) / segment_size);
}

std::optional<std::size_t> tcp_segment(std::span<const std::uint8_t> packet, std::size_t segment_size,
                                       std::size_t index, std::span<std::uint8_t> out) {
    const auto l = tcp_layout(packet);
    const auto count = tcp_segment_count(packet, segment_size);
    if (!l || !count || index >= *count) return std::nullopt;
    const std::size_t offset = index * segment_size;
    // For 3000 bytes at 1400, index 2 starts at 2800 and takes the remaining 200.
    const std::size_t payload = std::min(segment_size, l->payload - std::min(offset, l->payload));
    const std::size_t size = l->headers + payload;
    if (out.size() < size) return std::nullopt;
    std::uint8_t* o = out.data();
    std::memcpy(o, packet.data(), l->headers);
    std::memcpy(o + l->headers, packet.data() + l->headers + offset, payload);

    std::uint8_t* tcp = o + l->ip_header;
    const std::size_t tcp_length = size - l->ip_header;
    std::uint64_t pseudo = 0;
    if (l->v4) {
        store16(o + 2, static_cast<std::uint16_t>(size));
        store16(o + 4, static_cast<std::uint16_t>(load16(o + 4) + index));
        // The field lies inside the bytes it covers, so it is zeroed first; the length and
        // identification must already be final.
        store16(o + 10, 0);
        store16(o + 10, static_cast<std::uint16_t>(~fold(sum_words(o, l->ip_header))));
        pseudo = sum_words(o + 12, 8) + kTcp + tcp_length;
    } else {
        store16(o + 4, static_cast<std::uint16_t>(tcp_length));
        pseudo = sum_words(o + 8, 32) + kTcp + tcp_length;
    }
    // Sequence numbers wrap at 32 bits: 0xffffff00 plus offset 1400 gives 0x00000478.
    const std::uint32_t seq = (static_cast<std::uint32_t>(load16(tcp + 4)) << 16 | load16(tcp + 6)) +
                              static_cast<std::uint32_t>(offset);
    store16(tcp + 4, static_cast<std::uint16_t>(seq >> 16));
    store16(tcp + 6, static_cast<std::uint16_t>(seq));
    // A FIN on an earlier segment would end the stream before the payload that follows it.
    if (index + 1 < *count) tcp[13] = static_cast<std::uint8_t>(tcp[13] & ~(kFin | kPsh));
    if (index > 0) tcp[13] = static_cast<std::uint8_t>(tcp[13] & ~kCwr);
    // Whatever sum the sender left here is discarded and the full one computed, after the last
    // change to the TCP header.
    store16(tcp + 16, 0);
    store16(tcp + 16, static_cast<std::uint16_t>(~fold(sum_words(tcp, tcp_length, pseudo))));
    return size;
}

}  // namespace orvik::linkemu
