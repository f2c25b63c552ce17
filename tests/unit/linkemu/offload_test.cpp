/*
 * Builds TCP packets by hand, runs the offload helpers over them and judges the result with a
 * checksum routine of its own. super_packet supplies input with its checksum fields still zero;
 * folded adds up the bytes that come back, so a right checksum shows as 0xffff without a stored
 * value to compare with. The segmentation test also joins the payloads again and compares them
 * with the input. The rest covers refused packets, a checksum the sender began, and the ten-byte
 * header.
 */
#include "linkemu/offload.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace orvik::linkemu {
namespace {

std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// One's-complement sum over the words, folded: 0xffff for data whose checksum is right.
std::uint16_t folded(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to,
                     std::uint32_t sum = 0) {
    for (std::size_t i = from; i + 1 < to; i += 2) sum += be16(&bytes[i]);
    // An odd last byte is the high half of a word padded with zero: 0xab adds 0xab00.
    if ((to - from) % 2) sum += static_cast<std::uint32_t>(bytes[to - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

// A TCP super-packet as the kernel hands it over: checksums not filled in, `payload` bytes after the
// headers, flags FIN|PSH|CWR|ACK so that their split shows.
std::vector<std::uint8_t> super_packet(bool v6, std::size_t payload) {
    const std::size_t ip = v6 ? 40 : 20, tcp = 20;
    // What is not set below stays zero, the IP length fields included, so the lengths checked
    // later must come from tcp_segment.
    std::vector<std::uint8_t> p(ip + tcp + payload);
    if (v6) {
        p[0] = 0x60;
        p[6] = 6;
        p[7] = 64;
        for (int i = 0; i < 16; ++i)
            p[8 + i] = static_cast<std::uint8_t>(0x20 + i), p[24 + i] = static_cast<std::uint8_t>(0x40 + i);
    } else {
        p[0] = 0x45;
        p[4] = 0x12, p[5] = 0x34;  // identification
        p[8] = 64;
        p[9] = 6;
        p[12] = 10, p[13] = 201, p[14] = 0, p[15] = 1;
        p[16] = 10, p[17] = 201, p[18] = 0, p[19] = 2;
    }
    std::uint8_t* t = &p[ip];
    t[0] = 0x9c, t[1] = 0x40, t[2] = 0x1b, t[3] = 0x58;
    t[4] = 0xff, t[5] = 0xff, t[6] = 0xfe, t[7] = 0x00;  // sequence number close to wrapping
    // Data offset of five 32-bit words: 20 bytes, no options, in step with `tcp` above.
    t[12] = 0x50;
    t[13] = 0x80 | 0x10 | 0x08 | 0x01;
    // The pattern repeats after 256 bytes and 1000 is no multiple of that, so segments begin on
    // different bytes (0, then 7000 mod 256 = 88) and a swapped pair shows.
    for (std::size_t i = 0; i < payload; ++i) p[ip + tcp + i] = static_cast<std::uint8_t>(i * 7);
    return p;
}

TEST(Offload, CutsATcpSuperPacketIntoCompleteWirePackets) {
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        const std::size_t ip = v6 ? 40 : 20, mss = 1000, payload = 2500;
        const auto super = super_packet(v6, payload);
        ASSERT_EQ(tcp_segment_count(super, mss), 3u);
        std::vector<std::uint8_t> rebuilt;
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            // Longer than the largest segment (40 + 20 + 1000), so the end is known only from the
            // returned size.
            std::vector<std::uint8_t> seg(2000);
            const auto size = tcp_segment(super, mss, i, seg);
            ASSERT_TRUE(size);
            const std::size_t want_payload = i < 2 ? 1000 : 500;
            ASSERT_EQ(*size, ip + 20 + want_payload);
            seg.resize(*size);
            const std::uint8_t* t = &seg[ip];
            // Protocol 6 plus the TCP length, 1020 for a full segment; the addresses are added
            // below, at the offsets of each IP version.
            std::uint32_t pseudo = 6 + static_cast<std::uint32_t>(*size - ip);
            if (v6) {
                // IPv6 counts what follows its 40-byte header, IPv4 below the whole packet.
                EXPECT_EQ(be16(&seg[4]), *size - ip);
                pseudo += folded(seg, 8, 40);
            } else {
                EXPECT_EQ(be16(&seg[2]), *size);
                EXPECT_EQ(be16(&seg[4]), 0x1234 + i);
                EXPECT_EQ(folded(seg, 0, 20), 0xffff) << "IPv4 header checksum";
                pseudo += folded(seg, 12, 20);
            }
            EXPECT_EQ(folded(seg, ip, seg.size(), pseudo), 0xffff) << "TCP checksum";
            const std::uint32_t seq = static_cast<std::uint32_t>(be16(t + 4)) << 16 | be16(t + 6);
            // 0xfffffe00 is 512 short of wrapping, so the second segment starts at 1000 - 512 =
            // 488 and the third at 1488.
            EXPECT_EQ(seq, 0xfffffe00u + static_cast<std::uint32_t>(i * mss));  // wraps past zero
            EXPECT_EQ((t[13] & 0x01) != 0, i == 2) << "FIN only on the last";
            EXPECT_EQ((t[13] & 0x08) != 0, i == 2) << "PSH only on the last";
            EXPECT_EQ((t[13] & 0x80) != 0, i == 0) << "CWR only on the first";
            EXPECT_NE(t[13] & 0x10, 0) << "ACK on all";
            rebuilt.insert(rebuilt.end(), seg.begin() + static_cast<std::ptrdiff_t>(ip + 20), seg.end());
        }
        EXPECT_EQ(rebuilt, std::vector<std::uint8_t>(super.begin() + static_cast<std::ptrdiff_t>(ip + 20),
                                                     super.end()));
        std::vector<std::uint8_t> small(100), room(2000);
        EXPECT_FALSE(tcp_segment(super, mss, 0, small)) << "no room";
        EXPECT_FALSE(tcp_segment(super, mss, 3, room)) << "past the last";
    }
}

TEST(Offload, RefusesWhatIsNotTcp) {
    auto udp = super_packet(false, 100);
    udp[9] = 17;
    EXPECT_FALSE(tcp_segment_count(udp, 1000));
    auto truncated = super_packet(false, 0);
    // A whole IPv4 header, but half of the TCP header.
    truncated.resize(30);
    EXPECT_FALSE(tcp_segment_count(truncated, 1000));
    EXPECT_FALSE(tcp_segment_count(std::vector<std::uint8_t>{0x70, 0, 0}, 1000));
    EXPECT_FALSE(tcp_segment_count(super_packet(false, 100), 0));
}

TEST(Offload, CompletesAPartialChecksum) {
    // What a sender leaves: the pseudo-header's sum in the field, the rest for the device.
    auto p = super_packet(false, 333);  // an odd length
    const std::uint32_t pseudo = folded(p, 12, 20) + 6 + static_cast<std::uint32_t>(p.size() - 20);
    // One fold is enough: the addresses give at most 0xffff and 6 + 353 is added, so there is at
    // most one carry.
    const auto partial = static_cast<std::uint16_t>((pseudo & 0xffff) + (pseudo >> 16));
    // The field is at 20 + 16 = 36, the start and offset passed below.
    p[36] = static_cast<std::uint8_t>(partial >> 8), p[37] = static_cast<std::uint8_t>(partial);
    ASSERT_TRUE(complete_checksum(p, 20, 16));
    EXPECT_EQ(folded(p, 20, p.size(), pseudo), 0xffff);
    // Starting on the last byte puts the field 16 bytes further, past the end.
    EXPECT_FALSE(complete_checksum(p, p.size() - 1, 16));
}

TEST(Offload, ReadsTheHeaderLittleEndian) {
    // The low byte comes first: 0xa0, 0x05 is 0x05a0 = 1440.
    const std::vector<std::uint8_t> bytes{1, 4, 0x42, 0, 0xa0, 0x05, 40, 0, 16, 0};
    const auto h = OffloadHeader::read(bytes);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->flags, OffloadHeader::kNeedsChecksum);
    EXPECT_EQ(h->gso_type, OffloadHeader::tcp_v6);
    EXPECT_EQ(h->header_length, 0x42);
    EXPECT_EQ(h->gso_size, 1440);
    EXPECT_EQ(h->checksum_start, 40);
    EXPECT_EQ(h->checksum_offset, 16);
    EXPECT_FALSE(OffloadHeader::read(std::vector<std::uint8_t>(9)));
}

}  // namespace
}  // namespace orvik::linkemu
