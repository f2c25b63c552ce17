#pragma once
// QUIC packets carried through a relay: one relay payload holds a whole burst as a kind byte followed
// by repeated `length (2 bytes, big-endian) || packet`. Pure byte work, so it can be fuzzed on its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvik::transport::relay {

// First byte of a relay payload that carries packets (0x00 starts a path message).
inline constexpr std::uint8_t kBundleKind = 0x01;
// Bytes in front of every packet.
inline constexpr std::size_t kBundleLengthSize = 2;

// Appends packets of `segment` bytes (the last one may be shorter) from the front of `data` behind what
// `out` already holds (a bundle's kind byte, or a whole frame ending in a bundle), each behind its
// length, while `out` stays within `limit` bytes. Returns the bytes of `data` used; a packet too big
// for any relay payload is skipped (counted as used but not appended).
std::size_t append_packets(std::span<const std::uint8_t> data, std::size_t segment, std::size_t limit,
                           std::vector<std::uint8_t>& out);

// Packs packets of `segment` bytes (the last one may be shorter) from the front of `data` into `out`,
// as many whole packets as fit one relay payload. Returns the bytes of `data` used. A packet too big
// for any payload is skipped (counted as used but not packed), so the caller sends `out` only when it
// holds more than the kind byte. `out` keeps its capacity between calls.
std::size_t pack_bundle(std::span<const std::uint8_t> data, std::size_t segment,
                        std::vector<std::uint8_t>& out);

// Walks the packets of one relay payload in order. A zero length or a length that runs past the end
// ends the walk: the packets before it are still delivered, the rest is dropped like a damaged datagram.
class BundleReader {
public:
    explicit BundleReader(std::span<const std::uint8_t> payload);
    // The next packet (pointing into the payload), or nothing at the end.
    std::optional<std::span<const std::uint8_t>> next();
    // True once the walk stopped at a damaged entry, or when the payload is not a bundle at all.
    bool damaged() const { return damaged_; }

private:
    std::span<const std::uint8_t> rest_;
    bool damaged_ = false;
};

}  // namespace orvik::transport::relay
