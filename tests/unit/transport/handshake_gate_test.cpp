/*
 * Checks how a server decides on a client's first packet while handshakes are pending: admit it,
 * ask it to prove its address with a Retry, or drop it. The tests fill a gate through opened, then
 * hand check a header and a sender. A returning client's header carries a token from make_token or
 * write_retry, and check must hand back the connection id the client first used. Handshakes are
 * counted for each source and in all, and over takes them out again.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "transport/constants.hpp"
#include "transport/handshake_gate.hpp"
#include "udp_address.hpp"

namespace orvik::transport::detail {
namespace {

using Verdict = HandshakeGate::Verdict;
using Sender = HandshakeGate::Sender;

constexpr ngtcp2_tstamp kSecond = NGTCP2_SECONDS;
constexpr ngtcp2_tstamp kStart = 1000 * kSecond;  // the fake clock
constexpr std::size_t kRetryTagBytes = 16;        // AEAD tag at the end of a Retry (RFC 9001 5.8)

// Lets a failed comparison print the verdict as a word. The return after the switch serves values
// outside the enum.
const char* verdict_name(Verdict v) {
    switch (v) {
        case Verdict::Admit:
            return "Admit";
        case Verdict::Retry:
            return "Retry";
        case Verdict::Drop:
            return "Drop";
    }
    return "?";
}

// All bytes of an id are the same, so ids made with different fills differ in every byte.
ngtcp2_cid cid(std::uint8_t fill) {
    ngtcp2_cid c{};
    c.datalen = kConnectionIdLength;
    std::memset(c.data, fill, c.datalen);
    return c;
}

// No node id marks a sender reached directly over UDP; its address is what it is counted by.
Sender udp_from(const char* address, unsigned short port) {
    return Sender{ep(address, port), std::nullopt};
}

// The endpoint stays empty, as a relayed sender is known by its node id alone.
Sender relayed(std::uint8_t node) {
    NodeId id{};
    id.fill(node);
    return Sender{{}, id};
}

// A client's first Initial, as ngtcp2_accept decodes it.
ngtcp2_pkt_hd first_initial() {
    ngtcp2_pkt_hd hd{};
    hd.version = NGTCP2_PROTO_VER_V1;
    hd.type = NGTCP2_PKT_INITIAL;
    hd.dcid = cid(0xd1);
    hd.scid = cid(0x5c);
    return hd;
}

// The Initial a client sends back after our Retry: to the Retry's id, with its token.
struct ReturningInitial {
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
    ngtcp2_pkt_hd hd{};
};

// Plays the client's part after a Retry. The token is bound to the sender's address and to
// retry_at, so a test sets its age through the time it later gives to check.
ReturningInitial came_back(const HandshakeGate& gate, const Sender& to_whom, ngtcp2_tstamp retry_at) {
    ReturningInitial r;
    const ngtcp2_pkt_hd first = first_initial();
    const ngtcp2_cid retry_scid = cid(0x7e);
    const std::size_t n = gate.make_token(r.token, first, retry_scid, to_whom.from, retry_at);
    EXPECT_GT(n, 0u);
    r.hd = first;
    r.hd.dcid = retry_scid;
    r.hd.token = ngtcp2_vec{r.token.data(), n};
    return r;
}

// Opens `n` handshakes from `sender`.
void open_many(HandshakeGate& gate, std::size_t n, Sender sender, std::uintptr_t& next_key) {
    // The keys are made-up numbers, not objects. Counting up first keeps them from being null, and
    // sharing next_key between calls keeps them distinct, so no handshake is taken for one already
    // open.
    for (std::size_t i = 0; i < n; ++i) gate.opened(reinterpret_cast<const void*>(++next_key), sender);
}

// Opens `n` handshakes, each from an address of its own.
void open_from_strangers(HandshakeGate& gate, std::size_t n, std::uintptr_t& next_key) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::string address = "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        open_many(gate, 1, udp_from(address.c_str(), 4433), next_key);
    }
}

// The counts are what is pending before the new packet arrives. Strangers add to the total only,
// the crowd to the total and to its own source.
struct LimitCase {
    const char* name;
    std::size_t strangers;        // handshakes pending from other sources, one each
    std::optional<Sender> crowd;  // a source with handshakes pending already
    std::size_t crowd_size;
    Sender sender;
    bool proven;  // comes back with our Retry token
    Verdict expected;
};

TEST(HandshakeGate, AdmitsRetriesOrDropsByPressureAndSource) {
    const Sender a = udp_from("192.0.2.7", 5000);
    // The cases stand in pairs on both sides of each limit: 7 and 8 for an unproven source, 31 and
    // 32 in all before proof is asked of everyone, 63 and 64 for a proven address, 255 and 256 in
    // all. If a limit in the constants changes, its pair has to move too.
    const std::vector<LimitCase> cases = {
        {"a first UDP Initial", 0, {}, 0, a, false, Verdict::Admit},
        {"an address with 7 pending", 0, a, 7, a, false, Verdict::Admit},
        {"an address with 8 pending must prove itself", 0, a, 8, a, false, Verdict::Retry},
        {"other ports of that address count with it", 0, udp_from("192.0.2.7", 6000), 8, a, false,
         Verdict::Retry},
        {"an IPv4 address and its mapped IPv6 form are one source", 0, udp_from("::ffff:192.0.2.7", 5000), 8,
         a, false, Verdict::Retry},
        {"another address's handshakes do not count", 0, udp_from("192.0.2.8", 5000), 8, a, false,
         Verdict::Admit},
        {"31 pending in all", 31, {}, 0, a, false, Verdict::Admit},
        {"32 pending in all: everyone proves its address", 32, {}, 0, a, false, Verdict::Retry},
        {"a proven address under pressure", 32, {}, 0, a, true, Verdict::Admit},
        {"a proven address with 8 pending", 0, a, 8, a, true, Verdict::Admit},
        {"a proven address with 63 pending", 0, a, 63, a, true, Verdict::Admit},
        {"a proven address with 64 pending", 0, a, 64, a, true, Verdict::Drop},
        {"255 pending in all, proven", 255, {}, 0, a, true, Verdict::Admit},
        {"256 pending in all, proven", 256, {}, 0, a, true, Verdict::Drop},
        // A relay already vouched for the node id: a Retry would prove nothing.
        {"a relayed node with 7 pending", 0, relayed(1), 7, relayed(1), false, Verdict::Admit},
        {"a relayed node with 8 pending", 0, relayed(1), 8, relayed(1), false, Verdict::Drop},
        {"another relayed node's handshakes do not count", 0, relayed(2), 8, relayed(1), false,
         Verdict::Admit},
        {"a relayed node under pressure gets no Retry", 40, {}, 0, relayed(1), false, Verdict::Admit},
        {"a relayed node when 256 are pending", 256, {}, 0, relayed(1), false, Verdict::Drop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandshakeGate gate;
        std::uintptr_t key = 0;
        open_from_strangers(gate, c.strangers, key);
        if (c.crowd) open_many(gate, c.crowd_size, *c.crowd, key);
        // Makes sure the setup itself was counted in full. Two handshakes under one key would
        // otherwise shift the limit being tested.
        ASSERT_EQ(gate.pending(), c.strangers + c.crowd_size);
        // Made by the gate under test, as another gate would refuse the token. The header copied
        // from it below still points into its token array, so it must live until check returns.
        const ReturningInitial back = came_back(gate, c.sender, kStart);
        const ngtcp2_pkt_hd hd = c.proven ? back.hd : first_initial();
        const auto d = gate.check(hd, c.sender, kStart + kSecond);
        EXPECT_STREQ(verdict_name(d.verdict), verdict_name(c.expected));
        // The original id comes only with an admitted token. A first packet has none to report,
        // and neither does a proven sender that is dropped at 64 pending.
        EXPECT_EQ(d.original_dcid.has_value(), c.proven && c.expected == Verdict::Admit);
    }
}

struct TokenCase {
    const char* name;
    Sender back_from;
    // Time between the making of the token and its return.
    ngtcp2_tstamp after;
    bool damage = false;
    bool other_gate = false;
    Verdict expected;
};

// A Retry token admits only the address it was sent to, within its lifetime, from this process.
TEST(HandshakeGate, RetryTokenProvesOnlyItsOwnAddressWithinItsLifetime) {
    const Sender a = udp_from("2001:db8::7", 5000);
    // The times 9 s and 11 s lie on either side of the token's lifetime. A token that fails is
    // dropped and not answered with another Retry, although this gate has nothing pending.
    const std::vector<TokenCase> cases = {
        {"at once", a, 0, false, false, Verdict::Admit},
        {"just inside its lifetime", a, 9 * kSecond, false, false, Verdict::Admit},
        {"after its lifetime", a, 11 * kSecond, false, false, Verdict::Drop},
        {"from another port", udp_from("2001:db8::7", 5001), 0, false, false, Verdict::Drop},
        {"from another address", udp_from("2001:db8::8", 5000), 0, false, false, Verdict::Drop},
        {"with a damaged token", a, 0, true, false, Verdict::Drop},
        {"at a restarted process (another secret)", a, 0, false, true, Verdict::Drop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandshakeGate gate;
        // Each gate has a secret of its own, so a second one can play the process before a
        // restart.
        HandshakeGate other;
        ReturningInitial back = came_back(c.other_gate ? other : gate, a, kStart);
        // Flips one bit in the middle of the token. The header points at this same array, so check
        // sees the change.
        if (c.damage) back.token[back.hd.token.len / 2] ^= 0x01;
        const auto d = gate.check(back.hd, c.back_from, kStart + c.after);
        EXPECT_STREQ(verdict_name(d.verdict), verdict_name(c.expected));
        if (c.expected == Verdict::Admit) {
            ASSERT_TRUE(d.original_dcid.has_value());
            // Must be the id of the very first packet, not the one the Retry gave out: QUIC has
            // the server repeat it in its transport parameters, and the client ends the handshake
            // if it does not match.
            const ngtcp2_cid original = first_initial().dcid;
            EXPECT_EQ(d.original_dcid->datalen, original.datalen);
            EXPECT_EQ(std::memcmp(d.original_dcid->data, original.data, original.datalen), 0);
        }
    }
}

// The Retry we send is small (no amplifier), goes to the client's id, and its token brings the
// client in.
TEST(HandshakeGate, RetryPacketCarriesATokenThatAdmitsTheClient) {
    HandshakeGate gate;
    const Sender a = udp_from("192.0.2.7", 5000);
    const ngtcp2_pkt_hd first = first_initial();
    std::array<std::uint8_t, 256> buf{};
    const std::size_t n = gate.write_retry(buf, first, a.from, kStart);
    ASSERT_GT(n, 0u);
    EXPECT_LT(n, NGTCP2_MAX_UDP_PAYLOAD_SIZE / 4);

    ngtcp2_pkt_hd retry{};
    // Returns the length of the header, which is also where the token begins.
    const ngtcp2_ssize head = ngtcp2_pkt_decode_hd_long(&retry, buf.data(), n);
    ASSERT_GT(head, 0);
    EXPECT_EQ(retry.type, NGTCP2_PKT_RETRY);
    // A client recognises the packet as its own by finding its source id as the destination.
    EXPECT_EQ(std::memcmp(retry.dcid.data, first.scid.data, first.scid.datalen), 0);

    // The token sits between the header and the 16-byte integrity tag.
    const std::size_t token_len = n - static_cast<std::size_t>(head) - kRetryTagBytes;
    std::vector<std::uint8_t> token(buf.begin() + head,
                                    buf.begin() + head + static_cast<std::ptrdiff_t>(token_len));
    // Does what a client does with a Retry: it takes the packet's source id as its new destination
    // and sends the token back unchanged, keeping its own source id.
    ngtcp2_pkt_hd back = first;
    back.dcid = retry.scid;
    back.token = ngtcp2_vec{token.data(), token.size()};
    const auto d = gate.check(back, a, kStart + kSecond);
    EXPECT_STREQ(verdict_name(d.verdict), "Admit");
    EXPECT_TRUE(d.original_dcid.has_value());
}

// A handshake leaves the count once, whichever way it ends (done, failed, forgotten).
TEST(HandshakeGate, HandshakeOverFreesItsSourceOnce) {
    HandshakeGate gate;
    const Sender a = udp_from("192.0.2.7", 5000);
    std::uintptr_t key = 0;
    open_many(gate, kMaxUnvalidatedHandshakesPerAddress, a, key);
    // key still holds the number of the last handshake opened, so this repeats a known one.
    gate.opened(reinterpret_cast<const void*>(key), a);  // told twice: still one
    EXPECT_EQ(gate.pending_from(a), kMaxUnvalidatedHandshakesPerAddress);
    EXPECT_STREQ(verdict_name(gate.check(first_initial(), a, kStart).verdict), "Retry");

    // Three calls, but only the first finds a pending handshake, so the count falls by one. That
    // brings the source just below its limit, and its next first packet is admitted without a
    // Retry.
    gate.over(reinterpret_cast<const void*>(key));
    gate.over(reinterpret_cast<const void*>(key));
    gate.over(reinterpret_cast<const void*>(std::uintptr_t{9999}));  // never opened
    EXPECT_EQ(gate.pending_from(a), kMaxUnvalidatedHandshakesPerAddress - 1);
    EXPECT_EQ(gate.pending(), kMaxUnvalidatedHandshakesPerAddress - 1);
    EXPECT_STREQ(verdict_name(gate.check(first_initial(), a, kStart).verdict), "Admit");

    // The loop also passes the key that is already over. The counts must stop at 0, as an unsigned
    // count taken below it would wrap to a huge number and block the source.
    for (std::uintptr_t k = 1; k <= key; ++k) gate.over(reinterpret_cast<const void*>(k));
    EXPECT_EQ(gate.pending(), 0u);
    EXPECT_EQ(gate.pending_from(a), 0u);
}

}  // namespace
}  // namespace orvik::transport::detail
