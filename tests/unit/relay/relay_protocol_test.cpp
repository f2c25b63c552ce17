/*
 * Checks the byte layout of the relay's frames, the message a node signs to prove its id, and the
 * parsing of relay URLs and host:port text. Frames are encoded and decoded again, several against
 * an exact size; bad ones are made by changing an encoded frame or writing its bytes out. The
 * signature test makes a fresh key pair and alters one input at a time. URLs and addresses run
 * through tables of accepted and refused text.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "transport/relay/relay_protocol.hpp"

namespace orvik::transport::relay {
namespace {

NodeId node(std::uint8_t fill) {
    NodeId id;
    id.fill(fill);
    return id;
}

std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<std::uint8_t> out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

TEST(RelayFrames, DatagramFramesRoundTripAndReuseTheBuffer) {
    std::vector<std::uint8_t> frame;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1'200}, kMaxPayload}) {
        std::vector<std::uint8_t> payload(size);
        // Multiplying by 7 gives each of the 256 byte values once before repeating, so a shifted
        // payload does not match.
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
        // The call must replace what frame still holds: if it appended, the second pass would give
        // 33 + 34 = 67 bytes and not 34.
        encode_addressed(FrameType::Send, node(0xab), payload, frame);
        ASSERT_EQ(frame.size(), 1 + 32 + size);
        EXPECT_EQ(frame_type(frame), FrameType::Send);
        auto d = decode_addressed(frame);
        ASSERT_TRUE(d.ok()) << d.error().text();
        EXPECT_EQ(d->peer, node(0xab));
        EXPECT_TRUE(std::equal(d->payload.begin(), d->payload.end(), payload.begin(), payload.end()));
    }
    EXPECT_FALSE(decode_addressed(bytes({5, 1, 2})).ok());
}

TEST(RelayFrames, FixedSizeFramesRejectWrongLengths) {
    Challenge challenge;
    challenge.fill(3);
    auto c = encode_challenge(challenge);
    ASSERT_TRUE(decode_challenge(c).ok());
    EXPECT_EQ(*decode_challenge(c), challenge);
    c.push_back(0);
    EXPECT_FALSE(decode_challenge(c).ok());

    Auth auth{node(1), {}};
    auth.signature.fill(9);
    auto a = encode_auth(auth);
    // 97 is one type byte, a 32-byte node id and a 64-byte signature.
    ASSERT_EQ(a.size(), 97u);
    auto back = decode_auth(a);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->node_id, node(1));
    EXPECT_EQ(back->signature, auth.signature);
    a.pop_back();
    EXPECT_FALSE(decode_auth(a).ok());
    // Another frame type of the right length is not an Auth.
    auto wrong = encode_auth(auth);
    wrong[0] = static_cast<std::uint8_t>(FrameType::Send);
    EXPECT_FALSE(decode_auth(wrong).ok());

    EXPECT_TRUE(decode_ping(encode_ping(FrameType::Ping, PingData{1, 2, 3, 4, 5, 6, 7, 8})).ok());
    EXPECT_FALSE(decode_ping(bytes({8, 1, 2})).ok());
    EXPECT_EQ(*decode_node_frame(encode_node_frame(FrameType::PeerGone, node(4))), node(4));
    // Type bytes 0 and 10 are not frame types, and an empty frame must give no type instead of
    // having its first byte read.
    EXPECT_FALSE(frame_type(bytes({0})).has_value());
    EXPECT_FALSE(frame_type(bytes({10})).has_value());
    EXPECT_FALSE(frame_type({}).has_value());
}

TEST(RelayFrames, WelcomeCarriesBothFamiliesAndUnmapsV4InV6) {
    namespace ip = boost::asio::ip;
    struct Case {
        ip::address in;
        ip::address out;
    };
    const Case cases[] = {
        {ip::make_address("127.0.0.1"), ip::make_address("127.0.0.1")},
        {ip::make_address("2001:db8::1"), ip::make_address("2001:db8::1")},
        {ip::make_address("::ffff:192.0.2.7"), ip::make_address("192.0.2.7")},
    };
    for (const auto& c : cases) {
        auto w = decode_welcome(encode_welcome(Welcome{c.in, 40'001}));
        ASSERT_TRUE(w.ok()) << c.in.to_string();
        EXPECT_EQ(w->address, c.out);
        EXPECT_EQ(w->port, 40'001);
    }
    // Type 3, family 4, then three address bytes where IPv4 needs four plus a two-byte port. The
    // next frame has the full eight bytes but names family 5, so the right length alone must not
    // be enough.
    EXPECT_FALSE(decode_welcome(bytes({3, 4, 1, 2, 3})).ok());
    EXPECT_FALSE(decode_welcome(bytes({3, 5, 1, 2, 3, 4, 0, 1})).ok());
}

TEST(RelayFrames, RefusedReasonIsCut) {
    EXPECT_EQ(*decode_refused(encode_refused("bad signature")), "bad signature");
    EXPECT_EQ(decode_refused(encode_refused(std::string(1'000, 'x')))->size(), kMaxReason);
}

TEST(RelayAuth, SignatureCoversChallengeBindingAndHost) {
    ASSERT_GE(sodium_init(), 0);
    // crypto_sign_keypair writes the public key straight into the NodeId, because a node id is
    // that key.
    NodeId pk;
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
    crypto_sign_keypair(pk.data(), sk.data());
    Challenge challenge;
    challenge.fill(0x11);
    const std::array<std::uint8_t, 32> binding{7};
    const auto message = auth_message(challenge, binding, "relay.example:443");
    // The domain, 32 bytes each for challenge and binding, and the 17 characters of host text fill
    // the message, with nothing left over for separators or lengths.
    ASSERT_EQ(message.size(), kAuthDomain.size() + 32 + 32 + 17);
    EXPECT_TRUE(std::equal(kAuthDomain.begin(), kAuthDomain.end(), message.begin()));

    Auth auth{pk, {}};
    crypto_sign_detached(auth.signature.data(), nullptr, message.data(), message.size(), sk.data());
    EXPECT_TRUE(verify_auth(auth, message));

    Challenge other = challenge;
    // Byte 31 is the last one, so a message that took in just the front of the challenge would be
    // noticed.
    other[31] ^= 1;
    EXPECT_FALSE(verify_auth(auth, auth_message(other, binding, "relay.example:443")));
    EXPECT_FALSE(verify_auth(auth, auth_message(challenge, {}, "relay.example:443")));
    EXPECT_FALSE(verify_auth(auth, auth_message(challenge, binding, "relay.example")));
    Auth zero_key{NodeId{}, auth.signature};
    EXPECT_FALSE(verify_auth(zero_key, message));
}

TEST(RelayUrl, ParsesSchemesPortsAndPaths) {
    // host is the bare name or address and host_header keeps the URL's form: [::1]:9000 gives ::1
    // for the first and [::1]:9000 for the second. The header has no port when the URL has none,
    // while port falls back to 443 or 80 by scheme. An empty path or a lone slash becomes /relay.
    struct Case {
        const char* url;
        bool tls;
        const char* host;
        const char* port;
        const char* host_header;
        const char* target;
    };
    const Case cases[] = {
        {"http://127.0.0.1:3340", false, "127.0.0.1", "3340", "127.0.0.1:3340", "/relay"},
        {"ws://127.0.0.1:3340/", false, "127.0.0.1", "3340", "127.0.0.1:3340", "/relay"},
        {"wss://relay.example.com", true, "relay.example.com", "443", "relay.example.com", "/relay"},
        {"https://relay.example.com:8443/r/x?k=v", true, "relay.example.com", "8443",
         "relay.example.com:8443", "/r/x?k=v"},
        {"http://[::1]:9000", false, "::1", "9000", "[::1]:9000", "/relay"},
        {"http://relay.example.com", false, "relay.example.com", "80", "relay.example.com", "/relay"},
    };
    for (const auto& c : cases) {
        auto u = parse_relay_url(c.url);
        ASSERT_TRUE(u.ok()) << c.url << ": " << u.error().text();
        EXPECT_EQ(u->tls, c.tls) << c.url;
        EXPECT_EQ(u->host, c.host) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->host_header, c.host_header) << c.url;
        EXPECT_EQ(u->target, c.target) << c.url;
    }
    for (const char* bad : {"", "relay.example.com:80", "ftp://relay.example.com", "http://",
                            "http://u:p@h:1", "http://h:0", "http://h:1#frag", "not a url"}) {
        EXPECT_FALSE(parse_relay_url(bad).ok()) << bad;
    }
}

TEST(RelayAddress, HostPortRoundTrip) {
    // Port 0 is accepted here, unlike in a relay URL, and IPv6 keeps its brackets in both
    // directions.
    for (const char* text : {"127.0.0.1:0", "0.0.0.0:3340", "[::1]:65535", "[::]:1"}) {
        auto hp = parse_host_port(text);
        ASSERT_TRUE(hp.ok()) << text;
        EXPECT_EQ(endpoint_text(hp->address, hp->port), text);
    }
    // 65536 is one above the largest port, ::1:80 lacks the brackets that would set its port apart
    // from the address, and 8x shows that a number with trailing text is refused, not cut short.
    for (const char* bad :
         {"127.0.0.1", "127.0.0.1:", "::1:80", "127.0.0.1:65536", "host:80", ":80", "1.2.3.4:8x"}) {
        EXPECT_FALSE(parse_host_port(bad).ok()) << bad;
    }
    EXPECT_EQ(endpoint_text(boost::asio::ip::make_address("::ffff:10.0.0.1"), 5), "10.0.0.1:5");
}

}  // namespace
}  // namespace orvik::transport::relay
