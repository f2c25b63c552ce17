// Any bytes as a relayed bundle of QUIC packets: the walk must stay inside the payload and account for
// every byte it accepted. Then the bytes as a burst to pack: the packets must come back whole and in
// order, in payloads no bigger than a relay allows.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "transport/relay/relay_bundle.hpp"
#include "transport/relay/relay_protocol.hpp"

namespace {

using namespace orvik::transport::relay;

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

void walk(std::span<const std::uint8_t> payload) {
    BundleReader reader(payload);
    std::vector<std::uint8_t> rebuilt;
    if (!payload.empty() && payload[0] == kBundleKind) rebuilt.push_back(kBundleKind);
    while (const auto packet = reader.next()) {
        require(!packet->empty(), "empty packet");
        require(packet->data() >= payload.data() &&
                    packet->data() + packet->size() <= payload.data() + payload.size(),
                "packet outside the payload");
        rebuilt.push_back(static_cast<std::uint8_t>(packet->size() >> 8));
        rebuilt.push_back(static_cast<std::uint8_t>(packet->size() & 0xff));
        rebuilt.insert(rebuilt.end(), packet->begin(), packet->end());
    }
    require(rebuilt.size() <= payload.size() && std::equal(rebuilt.begin(), rebuilt.end(), payload.begin()),
            "walked packets are not the payload's prefix");
    if (!reader.damaged()) require(rebuilt.size() == payload.size(), "undamaged walk left bytes over");
}

void pack(std::span<const std::uint8_t> input) {
    if (input.size() < 2) return;
    // Small segments are the interesting ones; an input can still ask for up to 65,535.
    const std::size_t segment = (std::size_t{input[0]} << 8) | input[1];
    const auto data = input.subspan(2);
    std::vector<std::uint8_t> expected;  // the packets that fit a payload, joined
    if (segment != 0) {
        for (std::size_t off = 0; off < data.size(); off += segment) {
            const std::size_t n = std::min(segment, data.size() - off);
            if (1 + kBundleLengthSize + n <= kMaxPayload)
                expected.insert(expected.end(), data.begin() + off, data.begin() + off + n);
        }
    }
    std::vector<std::uint8_t> joined, out;
    bool short_seen = false;  // only the burst's last packet may be shorter than a segment
    for (auto rest = data; !rest.empty();) {
        const std::size_t used = pack_bundle(rest, segment, out);
        require(used > 0 && used <= rest.size(), "pack made no progress");
        require(out.size() <= kMaxPayload, "bundle bigger than a relay payload");
        rest = rest.subspan(used);
        BundleReader reader(out);
        while (const auto packet = reader.next()) {
            require(packet->size() <= segment && !short_seen, "packet cut wrong");
            short_seen = packet->size() < segment;
            joined.insert(joined.end(), packet->begin(), packet->end());
        }
        require(!reader.damaged(), "packed bundle reads as damaged");
    }
    require(joined == expected, "packets changed across pack and walk");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    walk(bytes);
    pack(bytes);
    return 0;
}
