// Any bytes as one datagram at the relay's UDP port or the client's carrier socket: the decoder may
// not crash, and whatever it accepts must encode back to the same bytes (Hello padding aside, and a
// Registered IPv4-mapped address goes out as IPv4).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "transport/relay/relay_datagram.hpp"

namespace {

using namespace orvik::transport::relay;

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

// The sizes must be compared first: this form of std::equal reads as many bytes from b as a holds,
// and would run past the end of a shorter b.
bool same(const std::vector<std::uint8_t>& a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    auto d = decode_datagram(in);
    if (!d) return 0;
    // The size test comes first so that in[0] is read only when the header is there.
    require(size >= kDatagramHeader && in[0] == kDatagramMagic, "accepted without the magic byte");
    require(size <= kMaxUdpDatagram, "accepted an oversize datagram");
    // There is no default case: a datagram type added without its own case here would pass with
    // only the two checks above.
    switch (d->type) {
        // Padding is not kept by the decoder's result as compared here, so a Hello is held to its
        // minimum size only.
        case DatagramType::Hello:
            require(size >= kHelloSize, "short hello accepted");
            break;
        case DatagramType::Cookie:
            require(same(encode_cookie(d->cookie), in), "cookie changed");
            break;
        // The braces keep the local variable inside this case; without them the later labels would
        // jump past its initialisation, which does not compile.
        case DatagramType::Register: {
            Registration r{d->cookie, d->node, d->signature, std::string(d->host)};
            require(d->host.size() <= kMaxHostSize, "host over the limit");
            require(same(encode_register(r), in), "register changed");
            break;
        }
        case DatagramType::Registered: {
            const auto out = encode_registered(d->token, d->observed);
            const bool mapped = d->observed.address.is_v6() && d->observed.address.to_v6().is_v4_mapped();
            if (!mapped) require(same(out, in), "registered changed");
            // Decoding the output again also covers the mapped case, which has no byte comparison;
            // the port must come through either way.
            auto again = decode_datagram(out);
            require(again.ok() && again->observed.port == d->observed.port, "registered not repeatable");
            break;
        }
        case DatagramType::Refused:
            require(d->reason.size() <= kMaxUdpReason, "reason over the limit");
            require(same(encode_udp_refused(d->reason), in), "refused changed");
            break;
        case DatagramType::Send:
        case DatagramType::Recv: {
            // The payload is a view into the input, not a copy, so its address must lie exactly
            // one addressed header past the start.
            require(d->payload.data() == data + kAddressedHeader, "payload does not point into the datagram");
            std::vector<std::uint8_t> out;
            // Passing d->type on lets one body serve both kinds: a Send must come back as a Send
            // and a Recv as a Recv.
            encode_udp_addressed(d->type, d->token, d->node, {}, d->payload, out);
            require(same(out, in), "addressed datagram changed");
            break;
        }
        case DatagramType::PeerGone:
            require(same(encode_udp_peer_gone(d->token, d->node), in), "peer gone changed");
            break;
        case DatagramType::Ping:
        case DatagramType::Pong:
            require(same(encode_udp_ping(d->type, d->token, d->ping), in), "ping changed");
            break;
        case DatagramType::Unknown:
            require(same(encode_unknown(d->token), in), "unknown changed");
            break;
    }
    return 0;
}
