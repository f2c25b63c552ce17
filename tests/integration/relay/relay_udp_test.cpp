// The relay's UDP carrier against a real orvik-relay on loopback: RelayClients on UDP, on both
// carriers at once, and a hand-driven UDP socket for what a client never does.

#include <gtest/gtest.h>

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "relay_harness.hpp"
#include "support/eventually.hpp"
#include "transport/relay/relay_bundle.hpp"
#include "transport/relay/relay_datagram.hpp"

namespace orvik::test {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace transport::relay;
using transport::RelayCarrier;

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 13);
    return out;
}

ClientOptions over(RelayCarrier carrier) {
    ClientOptions options;
    options.carrier = carrier;
    return options;
}

// A UDP socket on loopback that sends what the test says and reads with a timeout.
class RawUdp {
public:
    explicit RawUdp(std::uint16_t relay_port) : socket_(io_, udp::endpoint(udp::v4(), 0)) {
        relay_ = udp::endpoint(asio::ip::make_address("127.0.0.1"), relay_port);
    }
    void send(const std::vector<std::uint8_t>& datagram) { socket_.send_to(asio::buffer(datagram), relay_); }
    // The next datagram from the relay, or nothing within 300 ms.
    std::optional<transport::relay::Datagram> read() {
        // Asio's blocking receive waits on would-block itself, so the wait is a poll of our own.
        pollfd pfd{socket_.native_handle(), POLLIN, 0};
        if (::poll(&pfd, 1, 300) != 1) return std::nullopt;
        std::vector<std::uint8_t> buffer(kMaxUdpDatagram);
        udp::endpoint from;
        boost::system::error_code ec;
        const auto n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
        if (ec) return std::nullopt;
        auto d = decode_datagram({buffer.data(), n});
        if (!d) return std::nullopt;
        // The payload points into `buffer`; the cases here look only at fixed fields.
        d->payload = {};
        return *d;
    }
    Cookie cookie() {
        send(encode_hello());
        auto d = read();
        if (!d || d->type != DatagramType::Cookie) throw std::runtime_error("no cookie");
        return d->cookie;
    }
    std::vector<std::uint8_t> register_with(const Keypair& key, const Cookie& cookie) const {
        Registration r;
        r.cookie = cookie;
        r.node = key.public_key;
        r.host = "127.0.0.1:" + std::to_string(relay_.port());
        r.signature = key.sign(udp_auth_message(cookie, r.host));
        return encode_register(r);
    }

private:
    asio::io_context io_;
    udp::socket socket_;
    udp::endpoint relay_;
};

TEST(RelayUdp, ClientsOnUdpExchangePayloadsAndPacketBurstsByteExact) {
    RelayProcess relay;
    Runtime rt{2};
    Keypair key_a, key_b;
    Inbox inbox_a, inbox_b;
    auto a = make_client(rt, relay.url(), key_a, inbox_a, over(RelayCarrier::Udp));
    auto b = make_client(rt, relay.url(), key_b, inbox_b, over(RelayCarrier::Udp));
    ASSERT_TRUE(wait_connected(rt, a, 10s)) << a->last_error();
    ASSERT_TRUE(wait_connected(rt, b, 10s)) << b->last_error();
    EXPECT_TRUE(a->on_udp());
    EXPECT_EQ(a->stats().udp_connects, 1u);
    EXPECT_EQ(a->observed_address()->address().to_string(), "127.0.0.1");

    EXPECT_TRUE(deliver(*a, key_a.public_key, key_b.public_key, inbox_b, pattern(1'200, 1)));
    EXPECT_TRUE(deliver(*b, key_b.public_key, key_a.public_key, inbox_a, pattern(0, 2)));
    EXPECT_TRUE(deliver(*a, key_a.public_key, key_b.public_key, inbox_b, pattern(kMaxUdpPayload, 3)));

    // A burst of five packets (the last one short) arrives as five datagrams of one packet each.
    const auto burst = pattern(4 * 1'200 + 500, 4);
    const auto before = inbox_b.size();
    ASSERT_TRUE(a->send_packets(key_b.public_key, burst, 1'200));
    ASSERT_TRUE(inbox_b.wait_for(before + 5, 10s));
    const auto items = inbox_b.items();
    std::vector<std::uint8_t> joined;
    for (std::size_t i = before; i < items.size(); ++i) {
        BundleReader packets(items[i].bytes);
        const auto packet = packets.next();
        ASSERT_TRUE(packet.has_value());
        EXPECT_FALSE(packets.next().has_value()) << "more than one packet in a datagram";
        joined.insert(joined.end(), packet->begin(), packet->end());
    }
    EXPECT_EQ(joined, burst);

    EXPECT_EQ(metric(relay.port(), "registrations{carrier=\"udp\"}"), 2);
    EXPECT_EQ(metric(relay.port(), "registrations{carrier=\"tcp\"}"), 0);
    EXPECT_EQ(metric(relay.port(), "authenticated"), 2);
    EXPECT_GE(metric(relay.port(), "carrier_sent_total{carrier=\"udp\"}"), 8);
    a->close();
    b->close();
}

TEST(RelayUdp, NodesOnDifferentCarriersReachEachOther) {
    RelayProcess relay;
    Runtime rt{2};
    Keypair key_u, key_t;
    Inbox inbox_u, inbox_t;
    auto on_udp = make_client(rt, relay.url(), key_u, inbox_u, over(RelayCarrier::Udp));
    auto on_tcp = make_client(rt, relay.url(), key_t, inbox_t, over(RelayCarrier::Tcp));
    ASSERT_TRUE(wait_connected(rt, on_udp, 10s)) << on_udp->last_error();
    ASSERT_TRUE(wait_connected(rt, on_tcp, 10s)) << on_tcp->last_error();
    EXPECT_TRUE(deliver(*on_udp, key_u.public_key, key_t.public_key, inbox_t, pattern(700, 5)));
    EXPECT_TRUE(deliver(*on_tcp, key_t.public_key, key_u.public_key, inbox_u, pattern(700, 6)));

    // A TCP node's bundle of many packets reaches the UDP node one packet per datagram.
    const auto burst = pattern(10 * 1'000, 7);
    const auto before = inbox_u.size();
    ASSERT_TRUE(on_tcp->send_packets(key_u.public_key, burst, 1'000));
    ASSERT_TRUE(inbox_u.wait_for(before + 10, 10s));
    EXPECT_EQ(inbox_u.size(), before + 10);
    EXPECT_EQ(metric(relay.port(), "registrations{carrier=\"udp\"}"), 1);
    EXPECT_EQ(metric(relay.port(), "registrations{carrier=\"tcp\"}"), 1);
    on_udp->close();
    on_tcp->close();
}

TEST(RelayUdp, AutoUsesTcpWhenTheRelayDoesNotAnswerOverUdp) {
    RelayProcess relay({"--udp", "no"});
    Runtime rt{2};
    Keypair key_a, key_b;
    Inbox inbox_a, inbox_b;
    ClientOptions fast = over(RelayCarrier::Auto);
    auto a = make_client(rt, relay.url(), key_a, inbox_a, fast);
    auto b = make_client(rt, relay.url(), key_b, inbox_b, fast);
    ASSERT_TRUE(wait_connected(rt, a, 15s)) << a->last_error();
    ASSERT_TRUE(wait_connected(rt, b, 15s)) << b->last_error();
    EXPECT_FALSE(a->on_udp());
    EXPECT_EQ(a->stats().udp_connects, 0u);
    EXPECT_TRUE(deliver(*a, key_a.public_key, key_b.public_key, inbox_b, pattern(300, 8)));
    EXPECT_EQ(metric(relay.port(), "registrations{carrier=\"tcp\"}"), 2);
    a->close();
    b->close();
}

TEST(RelayUdp, AutoRacingBothCarriersRegistersEachNodeOnceAndOnOneOfThem) {
    RelayProcess relay;
    Runtime rt{2};
    // No head start: TCP and UDP set out together, and each client's two attempts race to the end.
    ClientOptions racing = over(RelayCarrier::Auto);
    racing.udp_head_start = 0ms;
    constexpr int kClients = 6;
    std::vector<Keypair> keys(kClients);
    std::vector<Inbox> inboxes(kClients);
    std::vector<std::shared_ptr<RelayClient>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(make_client(rt, relay.url(), keys[i], inboxes[i], racing));
    int on_udp = 0;
    for (auto& client : clients) {
        ASSERT_TRUE(wait_connected(rt, client, 15s)) << client->last_error();
        on_udp += client->on_udp() ? 1 : 0;
    }
    // The relay holds each node once, on the carrier the node itself uses; none was replaced.
    EXPECT_EQ(metric(relay.port(), "registrations{carrier=\"udp\"}"), on_udp);
    EXPECT_EQ(metric(relay.port(), "registrations{carrier=\"tcp\"}"), kClients - on_udp);
    EXPECT_EQ(relay.process().stderr_text().find("replaced"), std::string::npos)
        << relay.process().stderr_text();
    // Payloads start as QUIC packets do (0x40 and up): a first byte of 1 would mark a bundle.
    for (int i = 0; i < kClients; ++i) {
        const int to = (i + 1) % kClients;
        EXPECT_TRUE(deliver(*clients[i], keys[i].public_key, keys[to].public_key, inboxes[to],
                            pattern(1'000, static_cast<std::uint8_t>(0x40 + i))))
            << "from " << i << (clients[i]->on_udp() ? " (udp)" : " (tcp)") << " to " << to
            << (clients[to]->on_udp() ? " (udp)" : " (tcp)");
    }
    for (auto& client : clients) {
        EXPECT_EQ(client->stats().connects, 1u) << "a client registered twice";
        client->close();
    }
}

TEST(RelayUdp, OnlyASourceThatReceivedTheCookieCanRegister) {
    RelayProcess relay;
    const Keypair key;
    RawUdp honest(relay.port());
    RawUdp off_path(relay.port());
    const Cookie cookie = honest.cookie();

    // Another source with the honest source's cookie (as if it could guess or had seen it): dropped
    // without an answer, and nothing registered.
    off_path.send(off_path.register_with(key, cookie));
    EXPECT_FALSE(off_path.read().has_value());
    EXPECT_EQ(metric(relay.port(), "udp_dropped_total{reason=\"unproven\"}"), 1);
    EXPECT_EQ(metric(relay.port(), "registrations{carrier=\"udp\"}"), 0);

    // A bad signature from the right source is refused.
    auto forged = honest.register_with(Keypair(), cookie);
    std::copy(key.public_key.begin(), key.public_key.end(), forged.begin() + kDatagramHeader + kCookieSize);
    honest.send(forged);
    const auto refused = honest.read();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->type, DatagramType::Refused);
    EXPECT_EQ(refused->reason, "bad signature");

    // The source the cookie went to registers; sending Register again gets the same token.
    honest.send(honest.register_with(key, cookie));
    const auto registered = honest.read();
    ASSERT_TRUE(registered.has_value());
    ASSERT_EQ(registered->type, DatagramType::Registered);
    honest.send(honest.register_with(key, cookie));
    const auto again = honest.read();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->token, registered->token);
    EXPECT_EQ(metric(relay.port(), "registrations{carrier=\"udp\"}"), 1);

    // Pings with the token are answered; from another address, or with another token, they are
    // answered Unknown and count for nobody.
    const PingData data{1, 2, 3, 4, 5, 6, 7, 8};
    honest.send(encode_udp_ping(DatagramType::Ping, registered->token, data));
    const auto pong = honest.read();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->type, DatagramType::Pong);
    EXPECT_EQ(pong->ping, data);
    off_path.send(encode_udp_ping(DatagramType::Ping, registered->token, data));
    const auto unknown = off_path.read();
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->type, DatagramType::Unknown);
    Token wrong = registered->token;
    wrong[0] ^= 1;
    honest.send(encode_udp_ping(DatagramType::Ping, wrong, data));
    const auto wrong_answer = honest.read();
    ASSERT_TRUE(wrong_answer.has_value());
    EXPECT_EQ(wrong_answer->type, DatagramType::Unknown);
    EXPECT_EQ(metric(relay.port(), "udp_dropped_total{reason=\"unknown\"}"), 2);

    // Garbage is counted and ignored.
    honest.send({kDatagramMagic, 0x7f});
    honest.send({0x40, 1, 2, 3});
    EXPECT_FALSE(honest.read().has_value());
    EXPECT_EQ(metric(relay.port(), "udp_dropped_total{reason=\"malformed\"}"), 2);
}

TEST(RelayUdp, SilentRegistrationsExpireAndUdpNodesComeBackAfterARestart) {
    auto relay = std::make_unique<RelayProcess>(std::vector<std::string>{"--idle-timeout-ms", "500"});
    const auto port = relay->port();
    {
        const Keypair key;
        RawUdp raw(port);
        raw.send(raw.register_with(key, raw.cookie()));
        ASSERT_TRUE(raw.read().has_value());
        EXPECT_EQ(metric(port, "registrations{carrier=\"udp\"}"), 1);
        ASSERT_TRUE(eventually([&] { return metric(port, "udp_registrations_expired_total") == 1; }, 10s));
        EXPECT_EQ(metric(port, "registrations{carrier=\"udp\"}"), 0);
        EXPECT_EQ(metric(port, "authenticated"), 0);
    }

    // RelayClient pings more often than the relay's idle time, so it stays; after a restart the new
    // relay does not know its token, answers Unknown, and the client registers again.
    Runtime rt{2};
    Keypair key_a, key_b;
    Inbox inbox_a, inbox_b;
    auto a = make_client(rt, relay->url(), key_a, inbox_a, over(RelayCarrier::Udp));
    ASSERT_TRUE(wait_connected(rt, a, 10s)) << a->last_error();
    relay.reset();
    relay = std::make_unique<RelayProcess>(std::vector<std::string>{}, port);
    ASSERT_TRUE(eventually([&] { return a->stats().udp_connects >= 2; }, 15s)) << a->last_error();
    auto b = make_client(rt, relay->url(), key_b, inbox_b, over(RelayCarrier::Udp));
    ASSERT_TRUE(wait_connected(rt, b, 10s)) << b->last_error();
    ASSERT_TRUE(wait_connected(rt, a, 10s)) << a->last_error();
    EXPECT_TRUE(deliver(*b, key_b.public_key, key_a.public_key, inbox_a, pattern(400, 9)));
    a->close();
    b->close();
}

}  // namespace
}  // namespace orvik::test
