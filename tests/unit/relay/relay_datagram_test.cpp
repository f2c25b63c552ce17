/*
 * Checks the relay's UDP datagram codec, the cookies that tie a registration to its source
 * address, and the signature that proves a node's identity. Small builders make ids, tokens and
 * registrations from repeated bytes; these are encoded, sometimes damaged, and handed to
 * decode_datagram. Decoding judges layout alone: the sample Register carries a filler signature
 * and still decodes, while CookieJar and verify_auth have tests of their own. Time is passed in as
 * a number, so cookie expiry is tested without waiting.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "transport/relay/relay_datagram.hpp"

namespace orvik::transport::relay {
namespace {

using udp = boost::asio::ip::udp;

NodeId node(std::uint8_t fill) {
    NodeId id;
    id.fill(fill);
    return id;
}

Token token(std::uint8_t fill) {
    Token t;
    t.fill(fill);
    return t;
}

udp::endpoint ep(const char* address, std::uint16_t port) {
    return {boost::asio::ip::make_address(address), port};
}

// Encodes an addressed datagram with token 7, node 9, no prefix and payload bytes of 0x5a. With
// payload 0 it ends at the node id, which the malformed cases rely on to cut into that id.
std::vector<std::uint8_t> addressed(DatagramType type, std::size_t payload) {
    std::vector<std::uint8_t> out;
    const std::vector<std::uint8_t> body(payload, 0x5a);
    encode_udp_addressed(type, token(7), node(9), {}, body, out);
    return out;
}

// The signature is filler, since decoding does not verify it. With an empty host the datagram ends
// at the signature's last byte, so dropping one byte damages the signature and not the host.
Registration registration(std::string host) {
    Registration r;
    r.cookie.fill(3);
    r.node = node(4);
    r.signature.fill(5);
    r.host = std::move(host);
    return r;
}

TEST(RelayDatagrams, EveryMessageDecodesToWhatWasEncoded) {
    Cookie cookie;
    cookie.fill(0x11);
    PingData ping{1, 2, 3, 4, 5, 6, 7, 8};

    auto hello = decode_datagram(encode_hello());
    ASSERT_TRUE(hello.ok()) << hello.error().text();
    EXPECT_EQ(hello->type, DatagramType::Hello);

    auto c = decode_datagram(encode_cookie(cookie));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->type, DatagramType::Cookie);
    EXPECT_EQ(c->cookie, cookie);

    // The host is a view into the datagram, which must outlive it.
    const auto register_bytes = encode_register(registration("relay.example:443"));
    auto r = decode_datagram(register_bytes);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->type, DatagramType::Register);
    EXPECT_EQ(r->cookie, registration("").cookie);
    EXPECT_EQ(r->node, node(4));
    EXPECT_EQ(r->signature, registration("").signature);
    EXPECT_EQ(r->host, "relay.example:443");

    // Port 65535 would show a port cut to one byte, and 4000 (0x0FA0) would come back as 40975
    // (0xA00F) if encoder and decoder disagreed on byte order.
    for (const auto& [address, port] :
         {std::pair{"192.0.2.7", 4000}, std::pair{"2001:db8::1", 65535}, std::pair{"::ffff:192.0.2.8", 1}}) {
        auto reg = decode_datagram(encode_registered(
            token(1), Welcome{boost::asio::ip::make_address(address), static_cast<std::uint16_t>(port)}));
        ASSERT_TRUE(reg.ok()) << address;
        EXPECT_EQ(reg->type, DatagramType::Registered);
        EXPECT_EQ(reg->token, token(1));
        EXPECT_EQ(reg->observed.port, port);
        // An IPv4-mapped address travels as IPv4.
        const std::string expected = std::string(address).rfind("::ffff:", 0) == 0 ? "192.0.2.8" : address;
        EXPECT_EQ(reg->observed.address.to_string(), expected);
    }

    auto refused = decode_datagram(encode_udp_refused(std::string(200, 'x')));
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->reason, std::string(kMaxUdpReason, 'x'));  // cut, never longer than a Register

    for (const auto type : {DatagramType::Send, DatagramType::Recv}) {
        for (const std::size_t size : {std::size_t{0}, std::size_t{1'200}, kMaxUdpPayload}) {
            const auto bytes = addressed(type, size);
            ASSERT_EQ(bytes.size(), kAddressedHeader + size);
            auto d = decode_datagram(bytes);
            ASSERT_TRUE(d.ok()) << size;
            EXPECT_EQ(d->type, type);
            EXPECT_EQ(d->token, token(7));
            EXPECT_EQ(d->node, node(9));
            EXPECT_EQ(d->payload.size(), size);
        }
    }
    // A prefix lands in front of the payload, as one packet's bundle header does.
    std::vector<std::uint8_t> out;
    // Three prefix bytes and two packet bytes must decode as one payload of five; the decoder sees
    // no boundary between them.
    const std::vector<std::uint8_t> prefix{1, 0, 2};
    const std::vector<std::uint8_t> packet{0x40, 0x41};
    encode_udp_addressed(DatagramType::Send, token(2), node(3), prefix, packet, out);
    auto with_prefix = decode_datagram(out);
    ASSERT_TRUE(with_prefix.ok());
    EXPECT_EQ(std::vector<std::uint8_t>(with_prefix->payload.begin(), with_prefix->payload.end()),
              (std::vector<std::uint8_t>{1, 0, 2, 0x40, 0x41}));

    auto gone = decode_datagram(encode_udp_peer_gone(token(3), node(8)));
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(gone->type, DatagramType::PeerGone);
    EXPECT_EQ(gone->node, node(8));

    for (const auto type : {DatagramType::Ping, DatagramType::Pong}) {
        auto p = decode_datagram(encode_udp_ping(type, token(4), ping));
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p->type, type);
        EXPECT_EQ(p->token, token(4));
        EXPECT_EQ(p->ping, ping);
    }

    auto unknown = decode_datagram(encode_unknown(token(6)));
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(unknown->type, DatagramType::Unknown);
    EXPECT_EQ(unknown->token, token(6));
}

TEST(RelayDatagrams, MalformedShortAndOversizeDatagramsAreRefused) {
    // Takes the datagram by value, so the change is made to a copy, and a damaged datagram can be
    // written inside a table row.
    const auto with = [](std::vector<std::uint8_t> bytes, auto change) {
        change(bytes);
        return bytes;
    };
    // One byte less or more is the smallest length error, so it catches a check that is off by
    // one.
    const auto shorter = [](std::vector<std::uint8_t>& b) { b.pop_back(); };
    const auto longer = [](std::vector<std::uint8_t>& b) { b.push_back(0); };
    const Cookie cookie{};
    const PingData ping{};
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    // Rows built through with start from an encoded datagram and spoil one thing. Host and reason
    // run to the datagram's end, so a byte appended to one already at its limit makes it one too
    // long, and the same holds for the payload of the oversize Send. The bad family row overwrites
    // the byte right after header and token. The hand-written Registered and Recv rows stop after
    // an eight-byte token, where the address or node id should begin.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"magic only", {kDatagramMagic}},
        {"wrong magic", with(encode_hello(), [](auto& b) { b[0] = 0x40; })},
        {"type zero", {kDatagramMagic, 0}},
        {"unknown type", {kDatagramMagic, 12}},
        {"short hello", with(encode_hello(), shorter)},
        {"short cookie", with(encode_cookie(cookie), shorter)},
        {"long cookie", with(encode_cookie(cookie), longer)},
        {"register without its last signature byte", with(encode_register(registration("")), shorter)},
        {"register host too long",
         with(encode_register(registration(std::string(kMaxHostSize, 'h'))), longer)},
        {"registered without address", {kDatagramMagic, 4, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"registered bad family",
         with(encode_registered(token(1), Welcome{boost::asio::ip::make_address("192.0.2.1"), 1}),
              [](auto& b) { b[kDatagramHeader + kTokenSize] = 5; })},
        {"registered short address",
         with(encode_registered(token(1), Welcome{boost::asio::ip::make_address("192.0.2.1"), 1}), shorter)},
        {"refused too long", with(encode_udp_refused(std::string(kMaxUdpReason, 'r')), longer)},
        {"send without node", with(addressed(DatagramType::Send, 0), shorter)},
        {"recv token only", {kDatagramMagic, 7, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"peer gone short", with(encode_udp_peer_gone(token(1), node(1)), shorter)},
        {"peer gone long", with(encode_udp_peer_gone(token(1), node(1)), longer)},
        {"ping short", with(encode_udp_ping(DatagramType::Ping, token(1), ping), shorter)},
        {"pong long", with(encode_udp_ping(DatagramType::Pong, token(1), ping), longer)},
        {"unknown short", with(encode_unknown(token(1)), shorter)},
        {"oversize send", with(addressed(DatagramType::Send, kMaxUdpPayload), longer)},
    };
    for (const auto& c : cases) EXPECT_FALSE(decode_datagram(c.bytes).ok()) << c.what;
}

// Until a source has shown that it receives at its address, that address may be forged, and a
// reply larger than the request would multiply traffic towards someone else. The comparisons take
// the worst case: Unknown against a Ping and an empty Send, and Refused with the longest reason
// against a Register with an empty host.
TEST(RelayDatagrams, AnswersToUnprovenSourcesAreNoLargerThanWhatTheyAnswer) {
    const Cookie cookie{};
    EXPECT_GE(encode_hello().size(), encode_cookie(cookie).size());
    EXPECT_LT(encode_unknown(token(1)).size(),
              encode_udp_ping(DatagramType::Ping, token(1), PingData{}).size());
    EXPECT_LT(encode_unknown(token(1)).size(), addressed(DatagramType::Send, 0).size());
    EXPECT_LT(encode_udp_refused(std::string(kMaxUdpReason, 'r')).size(),
              encode_register(registration("")).size());
}

TEST(RelayCookies, OnlyTheSourceTheCookieWentToCanUseItWithinItsLifetime) {
    const CookieJar jar;
    const auto source = ep("192.0.2.10", 5000);
    const std::uint64_t now = 1'000;
    const Cookie cookie = jar.make(source, now);
    EXPECT_TRUE(jar.check(cookie, source, now));
    // The last tick of the lifetime is still accepted: a cookie made at 1000 is good up to 1000
    // plus the lifetime and refused one tick later, as the expired row shows.
    EXPECT_TRUE(jar.check(cookie, source, now + kCookieLifetime.count()));

    // Each altered copy has a single bit flipped, one in the MAC and one in the issue time, so
    // check has to notice a change in either part.
    Cookie tampered = cookie;
    tampered[20] ^= 1;
    Cookie backdated = cookie;
    backdated[7] ^= 1;  // another issue time: the MAC no longer matches
    struct Case {
        const char* what;
        Cookie cookie;
        udp::endpoint from;
        std::uint64_t at;
    };
    // The rows vary the address, port, time, cookie bytes or jar around a call that succeeds
    // above, so a row that passes points to the input check ignored.
    const std::vector<Case> refused = {
        // A Register from a source that never received the cookie: the off-path sender's case.
        {"another address", cookie, ep("192.0.2.11", 5000), now},
        {"another port", cookie, ep("192.0.2.10", 5001), now},
        {"the same address as IPv6", cookie, ep("2001:db8::10", 5000), now},
        {"expired", cookie, source, now + kCookieLifetime.count() + 1},
        {"issued in the future", cookie, source, now - 1},
        {"tampered MAC", tampered, source, now},
        {"tampered time", backdated, source, now},
        {"all zero", Cookie{}, source, now},
        {"another relay's cookie", CookieJar().make(source, now), source, now},
    };
    for (const auto& c : refused) EXPECT_FALSE(jar.check(c.cookie, c.from, c.at)) << c.what;
    // An IPv4 source seen through a dual-stack socket is the same source.
    EXPECT_TRUE(jar.check(jar.make(ep("::ffff:192.0.2.10", 5000), now), source, now));
}

TEST(RelayCookies, TheRegistrationSignatureCoversCookieAndHostAndNothingElse) {
    // sodium_init returns 1 when the library is already set up, perhaps by an earlier test, so 0
    // and above both count as success.
    ASSERT_GE(sodium_init(), 0);
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    Cookie cookie;
    cookie.fill(0x21);
    // The length output may be null because a detached Ed25519 signature has a fixed size, which
    // sig must be able to hold.
    const auto sign = [&](const std::vector<std::uint8_t>& message) {
        std::array<std::uint8_t, kSignatureSize> sig{};
        crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
        return sig;
    };
    Auth auth;
    // A node id is the public key itself, so verify_auth needs no lookup to find the key.
    std::copy(pk.begin(), pk.end(), auth.node_id.begin());
    auth.signature = sign(udp_auth_message(cookie, "relay:3340"));
    EXPECT_TRUE(verify_auth(auth, udp_auth_message(cookie, "relay:3340")));
    Cookie other = cookie;
    other[0] ^= 1;
    EXPECT_FALSE(verify_auth(auth, udp_auth_message(other, "relay:3340")));
    EXPECT_FALSE(verify_auth(auth, udp_auth_message(cookie, "other:3340")));
    // A TCP Auth over the same 32 bytes is no UDP registration, and the other way round.
    Challenge challenge;
    // The challenge takes its bytes from the cookie, so the two messages differ in how they are
    // built and not in the value being signed. The cookie must be at least as long as a challenge.
    std::copy(cookie.begin(), cookie.begin() + challenge.size(), challenge.begin());
    Auth tcp = auth;
    tcp.signature = sign(auth_message(challenge, {}, "relay:3340"));
    EXPECT_FALSE(verify_auth(tcp, udp_auth_message(cookie, "relay:3340")));
    EXPECT_FALSE(verify_auth(auth, auth_message(challenge, {}, "relay:3340")));
}

}  // namespace
}  // namespace orvik::transport::relay
