// Bursts of QUIC packets packed into relay payloads and walked back out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/relay/relay_bundle.hpp"
#include "transport/relay/relay_protocol.hpp"

namespace orvik::transport::relay {
namespace {

std::vector<std::uint8_t> burst(std::size_t size) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
    return out;
}

std::vector<std::vector<std::uint8_t>> read_all(std::span<const std::uint8_t> payload,
                                                bool* damaged = nullptr) {
    std::vector<std::vector<std::uint8_t>> out;
    BundleReader reader(payload);
    while (const auto p = reader.next()) out.emplace_back(p->begin(), p->end());
    if (damaged) *damaged = reader.damaged();
    return out;
}

// Packs the whole burst the way the endpoint does and returns every payload sent.
std::vector<std::vector<std::uint8_t>> pack_all(std::span<const std::uint8_t> data, std::size_t segment) {
    std::vector<std::vector<std::uint8_t>> sent;
    std::vector<std::uint8_t> out;
    while (!data.empty()) {
        const auto used = pack_bundle(data, segment, out);
        EXPECT_GT(used, 0u);
        if (used == 0) break;
        data = data.subspan(used);
        if (out.size() > 1) sent.push_back(out);
    }
    return sent;
}

TEST(RelayBundle, BurstsComeBackAsTheSamePacketsInOrder) {
    struct Case {
        std::size_t bytes, segment;
    };
    const Case cases[] = {
        {1, 1'200},         // one short packet
        {1'200, 1'200},     // one full packet
        {3'000, 1'200},     // two full and a short tail
        {65'000, 16'384},   // a GSO burst of loopback-sized packets: more than one payload
        {65'000, 1'200},    // many small packets, split across payloads
        {200'000, 65'532},  // the largest packet that fits a payload alone
        {kMaxPayload, 1},   // one-byte packets: three bytes each on the wire
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes in packets of " + std::to_string(c.segment));
        const auto data = burst(c.bytes);
        std::vector<std::uint8_t> joined;
        std::size_t packets = 0;
        for (const auto& payload : pack_all(data, c.segment)) {
            ASSERT_LE(payload.size(), kMaxPayload);
            bool damaged = true;
            const auto got = read_all(payload, &damaged);
            EXPECT_FALSE(damaged);
            for (const auto& p : got) {
                EXPECT_TRUE(p.size() == c.segment || joined.size() + p.size() == c.bytes) << p.size();
                joined.insert(joined.end(), p.begin(), p.end());
                ++packets;
            }
        }
        EXPECT_EQ(joined, data);
        EXPECT_EQ(packets, (c.bytes + c.segment - 1) / c.segment);
    }
}

TEST(RelayBundle, PacketsTooBigForAnyPayloadAreSkippedNotSplit) {
    // 70,000 bytes in packets of 65,533: the first can never fit behind the kind and length bytes.
    const auto data = burst(70'000);
    const auto sent = pack_all(data, kMaxPayload - 2);
    ASSERT_EQ(sent.size(), 1u);
    const auto got = read_all(sent[0]);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::vector<std::uint8_t>(data.begin() + (kMaxPayload - 2), data.end()));
    std::vector<std::uint8_t> out;
    EXPECT_EQ(pack_bundle(data, 0, out), data.size()) << "a zero segment must not loop forever";
    EXPECT_EQ(out.size(), 1u);
}

TEST(RelayBundle, DamagedPayloadsKeepOnlyThePacketsBeforeTheDamage) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> payload;
        std::size_t packets;
        bool damaged;
    };
    const Case cases[] = {
        {"empty payload", {}, 0, true},
        {"path message kind", {0x00, 0, 1, 7}, 0, true},
        {"kind byte alone", {kBundleKind}, 0, false},
        {"zero length", {kBundleKind, 0, 1, 7, 0, 0, 9}, 1, true},
        {"length past the end", {kBundleKind, 0, 2, 7, 8, 0, 5, 1}, 1, true},
        {"one trailing byte", {kBundleKind, 0, 1, 7, 0}, 1, true},
        {"two good packets", {kBundleKind, 0, 1, 7, 0, 2, 8, 9}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool damaged = false;
        EXPECT_EQ(read_all(c.payload, &damaged).size(), c.packets);
        EXPECT_EQ(damaged, c.damaged);
    }
}

}  // namespace
}  // namespace orvik::transport::relay
