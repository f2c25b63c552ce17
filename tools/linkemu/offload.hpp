#pragma once
// What a TUN device with offloads hands over, turned into the packets a wire would carry. With
// segmentation offload the sending kernel passes one TCP packet of up to 64 KiB instead of tens of
// wire-sized ones, and leaves checksums for later; the link must still judge every wire packet on
// its own, so each is cut out here, complete with its headers and checksums. No I/O.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace orvik::linkemu {

// The virtio-net header in front of each packet (little-endian fields, as on every host we run on).
struct OffloadHeader {
    static constexpr std::size_t kSize = 10;
    static constexpr std::uint8_t kNeedsChecksum = 1;  // flags
    enum GsoType : std::uint8_t { none = 0, tcp_v4 = 1, udp = 3, tcp_v6 = 4 };

    std::uint8_t flags = 0;
    std::uint8_t gso_type = none;
    std::uint16_t header_length = 0;
    std::uint16_t gso_size = 0;
    std::uint16_t checksum_start = 0;
    std::uint16_t checksum_offset = 0;

    static std::optional<OffloadHeader> read(std::span<const std::uint8_t> bytes);
};

// Fills in a checksum the sender left partial: the one's-complement sum from `start` to the end,
// stored at start + offset (where the sender put the pseudo-header's sum). False when out of bounds.
bool complete_checksum(std::span<std::uint8_t> packet, std::size_t start, std::size_t offset);

// The number of wire packets a TCP super-packet (IPv4 or IPv6, no extension headers) carries at
// `segment_size` payload bytes each; nullopt when it is not such a packet.
std::optional<std::size_t> tcp_segment_count(std::span<const std::uint8_t> packet, std::size_t segment_size);

// Wire packet `index` of that super-packet, written to `out`: the headers with their lengths,
// IPv4 identification, sequence number and flags (FIN and PSH on the last, CWR on the first)
// adjusted, and both checksums complete. Its size, or nullopt when `out` is too small.
std::optional<std::size_t> tcp_segment(std::span<const std::uint8_t> packet, std::size_t segment_size,
                                       std::size_t index, std::span<std::uint8_t> out);

}  // namespace orvik::linkemu
