// Any bytes as one relay frame: no decoder may crash, and whatever a decoder accepts must encode back
// to the same bytes (the one exception: a Welcome with an IPv4-mapped IPv6 address goes out as IPv4).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "transport/relay/relay_protocol.hpp"

namespace {

using namespace orvik::transport::relay;

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

bool same(const std::vector<std::uint8_t>& a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> frame(data, size);
    const auto type = frame_type(frame);
    if (type)
        require(frame[0] == static_cast<std::uint8_t>(*type), "frame_type disagrees with the type byte");

    if (auto d = decode_addressed(frame)) {
        require(d->payload.size() <= kMaxPayload, "datagram payload over the limit");
        require(d->payload.data() == frame.data() + 1 + sizeof(NodeId),
                "payload does not point into the frame");
        std::vector<std::uint8_t> out;
        encode_addressed(static_cast<FrameType>(frame[0]), d->peer, d->payload, out);
        require(same(out, frame), "datagram frame changed across decode and encode");
    }
    if (auto c = decode_challenge(frame)) require(same(encode_challenge(*c), frame), "challenge changed");
    if (auto a = decode_auth(frame)) require(same(encode_auth(*a), frame), "auth changed");
    if (auto w = decode_welcome(frame)) {
        const auto out = encode_welcome(*w);
        const bool mapped = w->address.is_v6() && w->address.to_v6().is_v4_mapped();
        if (!mapped) {
            require(same(out, frame), "welcome changed");
        } else {
            auto again = decode_welcome(out);
            require(again.ok() && again->address.is_v4() && again->port == w->port,
                    "mapped welcome not unmapped");
        }
    }
    if (auto r = decode_refused(frame)) {
        require(r->size() <= kMaxReason, "refused reason over the limit");
        require(same(encode_refused(*r), frame), "refused changed");
    }
    if (auto n = decode_node_frame(frame))
        require(same(encode_node_frame(static_cast<FrameType>(frame[0]), *n), frame), "node frame changed");
    if (auto p = decode_ping(frame))
        require(same(encode_ping(static_cast<FrameType>(frame[0]), *p), frame), "ping changed");

    // The same bytes as a relay URL (from a pairing code or an address): parse or refuse, never crash.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto url = parse_relay_url(text)) {
        require(!url->host.empty() && !url->port.empty() && !url->target.empty(), "relay URL parsed half");
        require(parse_relay_url(text).ok(), "relay URL parse not repeatable");
    }
    return 0;
}
