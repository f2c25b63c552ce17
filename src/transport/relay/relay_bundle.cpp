/*
 * Packs bursts of QUIC packets into relay payloads and walks them apart again. append_packets()
 * cuts whole packets off the front of the data and reports how much it used, so callers loop with
 * the rest; pack_bundle() starts a fresh payload with it. BundleReader undoes the framing and
 * stops for good at the first damaged entry.
 */
#include "transport/relay/relay_bundle.hpp"

#include <algorithm>
#include <cstring>

#include "transport/relay/relay_protocol.hpp"

namespace orvik::transport::relay {

std::size_t append_packets(std::span<const std::uint8_t> data, std::size_t segment, std::size_t limit,
                           std::vector<std::uint8_t>& out) {
    if (segment == 0) return data.size();  // nothing sensible to cut: the whole burst is unsendable
    const std::size_t first = out.size();
    std::size_t used = 0;
    while (used < data.size()) {
        const std::size_t n = std::min(segment, data.size() - used);
        if (1 + kBundleLengthSize + n > kMaxPayload) {
            if (out.size() > first) break;  // hand over what we have; the next call skips this one
            used += n;                      // would not fit even a payload of its own
            continue;
        }
        // Packets are never split. For 2500 bytes with a segment of 1200 the cuts are 1200, 1200
        // and 100, taking 2506 bytes with their lengths; a smaller limit leaves the remainder for
        // the next call.
        if (out.size() + kBundleLengthSize + n > limit) break;
        if (out.capacity() < out.size() + kBundleLengthSize + n) {
            // Grow once for the whole burst rather than packet by packet.
            const std::size_t want =
                out.size() + (data.size() - used) + kBundleLengthSize * ((data.size() - used) / segment + 1);
            out.reserve(std::min(limit, want));
        }
        const std::size_t at = out.size();
        out.resize(at + kBundleLengthSize + n);
        // High byte first: 1200 is written as 04 b0. Two bytes hold at most 65535, and the
        // kMaxPayload test above is what bounds n.
        out[at] = static_cast<std::uint8_t>(n >> 8);
        out[at + 1] = static_cast<std::uint8_t>(n & 0xff);
        std::memcpy(out.data() + at + kBundleLengthSize, data.data() + used, n);
        used += n;
    }
    return used;
}

std::size_t pack_bundle(std::span<const std::uint8_t> data, std::size_t segment,
                        std::vector<std::uint8_t>& out) {
    out.clear();
    out.push_back(kBundleKind);
    return append_packets(data, segment, kMaxPayload, out);
}

BundleReader::BundleReader(std::span<const std::uint8_t> payload) {
    if (payload.empty() || payload[0] != kBundleKind) {
        damaged_ = true;
        return;
    }
    rest_ = payload.subspan(1);
}

std::optional<std::span<const std::uint8_t>> BundleReader::next() {
    if (damaged_ || rest_.empty()) return std::nullopt;
    if (rest_.size() < kBundleLengthSize) {
        damaged_ = true;
        return std::nullopt;
    }
    const std::size_t n = (std::size_t{rest_[0]} << 8) | rest_[1];
    // A length of 1200 with only 1000 bytes behind it lands here. rest_ is not advanced, and
    // damaged_ makes each later call return nothing.
    if (n == 0 || kBundleLengthSize + n > rest_.size()) {
        damaged_ = true;
        return std::nullopt;
    }
    const auto packet = rest_.subspan(kBundleLengthSize, n);
    rest_ = rest_.subspan(kBundleLengthSize + n);
    return packet;
}

}  // namespace orvik::transport::relay
