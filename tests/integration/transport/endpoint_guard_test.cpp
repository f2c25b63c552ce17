// The endpoint under hostile or surprising peers on loopback: a flood of handshakes that never
// finish, a host process that restarts under an idle connection (also one killed right after its
// handshake), and path messages from a node nobody is talking to.

#include <gtest/gtest.h>

#include <cstdio>

#include "../relay/relay_harness.hpp"
#include "half_open.hpp"
#include "support/host_fixture.hpp"
#include "support/vanishing_endpoint.hpp"
#include "transport/constants.hpp"
#include "transport/path_messages.hpp"
#include "transport/relay/relay_client.hpp"
#include "transport_harness.hpp"

namespace orvik::transport::test {
namespace {

using orvik::test::RelayProcess;

const auto kLoopback = asio::ip::make_address("127.0.0.1");
constexpr int kFloodFirst = 300;
constexpr int kFloodMore = 50;

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// A relay client speaking for `identity`, outside any endpoint, that records what reaches it.
struct RawRelayNode {
    std::shared_ptr<relay::RelayClient> client;
    std::vector<std::vector<std::uint8_t>> received;

    static awaitable<RawRelayNode> start(const std::string& url, const Identity& identity) {
        RawRelayNode n;
        relay::RelayClientConfig rc;
        rc.url = url;
        rc.node_id = identity.node_id();
        rc.sign = [identity](std::span<const std::uint8_t> m) { return identity.sign(m); };
        auto client = relay::RelayClient::create(co_await asio::this_coro::executor, std::move(rc));
        if (!client) throw std::runtime_error("relay client: " + client.error().text());
        n.client = *client;
        co_return n;
    }
};

// Waits until the endpoint holds at least `n` connections in any state.
awaitable<bool> wait_connections(Endpoint& ep, std::size_t n, std::chrono::milliseconds limit) {
    co_return co_await eventually_async(
        [&]() -> awaitable<bool> { co_return (co_await ep.stats()).connections >= n; }, limit);
}

enum class FloodWay { Relay, Udp };

struct FloodCase {
    const char* name;
    FloodWay way;
};

void PrintTo(const FloodCase& c, std::ostream* os) {
    *os << c.name;
}

class HandshakeFlood : public ::testing::TestWithParam<FloodCase> {};

// One node keeps sending Initials it never follows up (300 at once, then more all the time); a
// real client still gets its connection at once, and the node holds only its own share of the
// server's pending handshakes.
TEST_P(HandshakeFlood, OneSourceCannotFillThePendingHandshakesForEveryone) {
    const FloodCase c = GetParam();
    RelayProcess relay;
    const std::string url = relay.url();
    run_async([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        EndpointConfig scfg = server_config();
        if (c.way == FloodWay::Relay) {
            scfg.relay_urls = {url};
            scfg.candidate_addresses = std::vector<asio::ip::address>{};
            scfg.offer_observed_address = false;
        }
        auto server = bind_or_die(ex, scfg);

        const Identity flooder = Identity::generate();
        HalfOpenInitials initials(flooder);
        std::optional<RawRelayNode> via_relay;
        udp::socket via_udp(ex, udp::endpoint(kLoopback, 0));
        const udp::endpoint target(kLoopback, port_of(*server));
        if (c.way == FloodWay::Relay) {
            via_relay = co_await RawRelayNode::start(url, flooder);
            via_relay->client->start();
            CO_ASSERT_TRUE((co_await via_relay->client->wait_connected()).ok());
        }
        auto send_initials = [&](int n) {
            for (int i = 0; i < n; ++i) {
                const auto packet = initials.next(kAlpn);
                if (packet.empty()) throw CoFail{"no Initial could be made"};
                if (via_relay) {
                    via_relay->client->send(server->node_id(), relay_bundle_of(packet));
                } else {
                    boost::system::error_code ignored;
                    via_udp.send_to(asio::buffer(packet), target, 0, ignored);
                }
            }
        };
        send_initials(kFloodFirst);
        CO_ASSERT_TRUE(co_await wait_connections(*server, kMaxPendingHandshakesPerNode, 10s));

        // The flood goes on while the real client connects.
        bool flooding = true;
        asio::co_spawn(
            ex,
            [&]() -> awaitable<void> {
                while (flooding) {
                    send_initials(kFloodMore);
                    co_await sleep_for(100ms);
                }
            },
            asio::detached);

        auto ccfg = client_config();
        ccfg.ipv4_only = true;
        auto client = bind_or_die(ex, ccfg);
        NodeAddr addr{server->node_id(), {}, {}};
        if (c.way == FloodWay::Relay) {
            addr.relay_urls = {url};
        } else {
            addr.direct = {target};
        }
        const auto t0 = std::chrono::steady_clock::now();
        auto both =
            co_await within(5s, [&]() -> awaitable<std::tuple<Result<Connection>, Result<Connection>>> {
                co_return co_await (client->connect(addr, kAlpn) && server->accept());
            }());
        const double took = ms_since(t0);
        std::printf("real client connected during the %s flood in %.1f ms\n", c.name, took);
        flooding = false;
        CO_ASSERT_TRUE(both.has_value());
        CO_ASSERT_TRUE(std::get<0>(*both).ok()) << std::get<0>(*both).error().text();
        CO_ASSERT_TRUE(std::get<1>(*both).ok()) << std::get<1>(*both).error().text();
        CO_ASSERT_TRUE(std::get<1>(*both)->remote_node_id() == client->node_id());

        // The flooder's share: its own limit, however many it sent; plus the real connection.
        const auto st = co_await server->stats();
        EXPECT_LE(st.connections, kMaxPendingHandshakesPerNode + 1) << st.connections;
        if (via_relay) via_relay->client->close();
        client->close();
        server->close();
    });
}

INSTANTIATE_TEST_SUITE_P(Ways, HandshakeFlood,
                         ::testing::Values(FloodCase{"relayed", FloodWay::Relay},
                                           FloodCase{"UDP", FloodWay::Udp}),
                         [](const auto& info) {
                             return std::string(info.param.way == FloodWay::Relay ? "Relayed" : "Udp");
                         });

EndpointConfig quiet(EndpointConfig c) {
    // No keep-alive and a long idle timeout: only the restart itself can end the connection.
    c.keep_alive = 0ms;
    c.idle_timeout = 120s;
    return c;
}

// True once neither end has anything unacknowledged (within 10 s).
awaitable<bool> both_idle(Connection& mine, Connection& theirs) {
    co_return co_await eventually_async(
        [&]() -> awaitable<bool> {
            const auto a = co_await mine.stats();
            const auto b = co_await theirs.stats();
            co_return a.bytes_in_flight == 0 && b.bytes_in_flight == 0;
        },
        10s);
}

// The host is killed and starts again with its key and port; nothing is sent on the idle
// connection. The viewer learns it from the next answer to its path pings and ends the
// connection with the new process's stateless reset, without waiting for any keep-alive.
TEST(RestartedHost, AnIdleConnectionEndsAsSoonAsTheNewProcessAnswers) {
    RelayProcess relay;
    const std::string url = relay.url();
    run_async([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        const Identity host = Identity::generate();
        const std::vector<asio::ip::address> loopback{kLoopback};
        auto host_config = [&](unsigned short port) {
            EndpointConfig c = quiet(server_config(host, port));
            c.relay_urls = {url};
            c.candidate_addresses = loopback;
            c.offer_observed_address = false;
            return c;
        };
        orvik::test::VanishingEndpoint first;
        first.endpoint = bind_or_die(first.ctx->get_executor(), host_config(0));
        const unsigned short port = port_of(*first.endpoint);
        EndpointConfig ccfg = quiet(client_config());
        ccfg.ipv4_only = true;
        ccfg.candidate_addresses = loopback;
        ccfg.offer_observed_address = false;
        auto client = bind_or_die(ex, ccfg);
        NodeAddr addr{host.node_id(), {url}, {}};
        auto [c, s] = co_await (client->connect(addr, kAlpn) && first.endpoint->accept());
        CO_ASSERT_TRUE(c.ok()) << c.error().text();
        CO_ASSERT_TRUE(s.ok()) << s.error().text();
        first.conn = std::move(s).value();
        co_await eventually_async([&] { return c->current_path().kind == PathInfo::Kind::Direct; }, 10s);
        CO_ASSERT_TRUE(c->current_path().kind == PathInfo::Kind::Direct);
        // Idle: nothing unacknowledged either way, so the viewer has nothing to resend.
        CO_ASSERT_TRUE(co_await both_idle(*c, first.conn));

        first.vanish();
        orvik::test::VanishingEndpoint second;
        second.endpoint = bind_or_die(second.ctx->get_executor(), host_config(port));
        const auto t0 = std::chrono::steady_clock::now();
        auto info = co_await within(30s, c->closed());
        std::printf("idle connection to the restarted host ended after %.1f ms\n", ms_since(t0));
        CO_ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->by, CloseInfo::By::StatelessReset) << describe(*info);
        client->close();
    });
}

// The same with no relay at all, the host known by its address alone (as from a LAN beacon): the
// viewer's pings still go to that address, so the new process's answer ends the idle connection.
TEST(RestartedHost, AConnectionDialledByAddressAloneEndsAsSoonAsTheNewProcessAnswers) {
    run_async([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        const Identity host = Identity::generate();
        auto host_config = [&](unsigned short port) {
            EndpointConfig c = quiet(server_config(host, port));
            c.candidate_addresses = std::vector<asio::ip::address>{kLoopback};
            return c;
        };
        orvik::test::VanishingEndpoint first;
        first.endpoint = bind_or_die(first.ctx->get_executor(), host_config(0));
        const unsigned short port = port_of(*first.endpoint);
        EndpointConfig ccfg = quiet(client_config());
        ccfg.ipv4_only = true;
        auto client = bind_or_die(ex, ccfg);
        NodeAddr addr{host.node_id(), {}, {udp::endpoint(kLoopback, port)}};
        auto [c, s] = co_await (client->connect(addr, kAlpn) && first.endpoint->accept());
        CO_ASSERT_TRUE(c.ok()) << c.error().text();
        CO_ASSERT_TRUE(s.ok()) << s.error().text();
        first.conn = std::move(s).value();
        CO_ASSERT_TRUE(co_await both_idle(*c, first.conn));

        first.vanish();
        orvik::test::VanishingEndpoint second;
        second.endpoint = bind_or_die(second.ctx->get_executor(), host_config(port));
        auto info = co_await within(30s, c->closed());
        CO_ASSERT_TRUE(info.has_value()) << "the idle connection to the restarted host never ended";
        EXPECT_EQ(info->by, CloseInfo::By::StatelessReset) << describe(*info);
        client->close();
    });
}

// A real orvik-host, reached through its relay, is killed as soon as the handshake is over (before
// any path message of its own could have gone out) and started again with its key and port. The
// connection is idle and sends no keep-alive: only a direct path, found in time to know the old
// process, lets the viewer see the restart and draw the new process's stateless reset.
TEST(RestartedHost, AConnectionKilledRightAfterItsHandshakeEndsWhenTheNewProcessAnswers) {
    RelayProcess relay;
    const std::string url = relay.url();
    orvik::test::HostFixture host(
        orvik::test::HostOptions{.gateway = "127.0.0.1:9",  // never reached: no stream is opened
                                 .extra_args = {"--relay", url, "--candidate", "127.0.0.1", "--no-observed",
                                                "--idle-timeout-ms", "120000"}});
    run_async([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        EndpointConfig ccfg = quiet(client_config());
        ccfg.ipv4_only = true;
        ccfg.candidate_addresses = std::vector<asio::ip::address>{kLoopback};
        ccfg.offer_observed_address = false;
        auto client = bind_or_die(ex, ccfg);
        NodeAddr addr{parse_node_id_hex(host.node_id()).value(), {url}, {}};
        auto c = co_await client->connect(addr, kAlpn);
        CO_ASSERT_TRUE(c.ok()) << c.error().text();
        // Nothing of ours left to retransmit, so no probe timeout of ours can reach the new process.
        co_await eventually_async(
            [&]() -> awaitable<bool> { co_return (co_await c->stats()).bytes_in_flight == 0; }, 1s);
        host.kill();
        host.start();
        auto info = co_await within(30s, c->closed());
        CO_ASSERT_TRUE(info.has_value()) << "the connection to the killed process never ended";
        EXPECT_EQ(info->by, CloseInfo::By::StatelessReset) << describe(*info);
        client->close();
    });
}

// A node with no connection and no connect in progress offers addresses through the relay: we
// neither ping them nor tell it ours.
TEST(StrangerPathMessages, AnOfferFromANodeNobodyTalksToIsIgnored) {
    RelayProcess relay;
    const std::string url = relay.url();
    run_async([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        EndpointConfig scfg = server_config();
        scfg.relay_urls = {url};
        scfg.candidate_addresses = std::vector<asio::ip::address>{kLoopback};
        scfg.offer_observed_address = false;
        auto server = bind_or_die(ex, scfg);

        const Identity stranger = Identity::generate();
        auto node = co_await RawRelayNode::start(url, stranger);
        bool answered = false;  // a handshake packet came back
        bool offered = false;   // a path message came back before it
        node.client->on_datagram([&](const NodeId&, std::span<const std::uint8_t> payload) {
            if (payload.empty() || answered) return;
            if (detail::is_path_message(payload)) offered = true;
            if (payload[0] == 0x01) answered = true;
        });
        node.client->start();
        CO_ASSERT_TRUE((co_await node.client->wait_connected()).ok());
        udp::socket target(ex, udp::endpoint(kLoopback, 0));
        target.non_blocking(true);

        detail::PathCrypto crypto(stranger);
        detail::PathMessage offer;
        offer.type = detail::PathMessage::Type::Offer;
        offer.addrs = {target.local_endpoint()};
        HalfOpenInitials initials(stranger);
        // The offer, then an Initial as a marker: the relay keeps their order, and the server
        // answers the Initial at once, so once its answer is here the offer has been handled (and
        // any ping it caused is already in the target's socket: loopback delivers on send). Both
        // go again while the server's own relay registration may still be on its way.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!answered && std::chrono::steady_clock::now() < until) {
            node.client->send(server->node_id(), crypto.seal(server->node_id(), offer));
            node.client->send(server->node_id(), relay_bundle_of(initials.next(kAlpn)));
            for (int i = 0; i < 50 && !answered; ++i) co_await sleep_for(20ms);
        }
        CO_ASSERT_TRUE(answered);
        EXPECT_FALSE(offered) << "the server offered its addresses to a stranger";
        std::array<std::uint8_t, 2048> buf{};
        udp::endpoint from;
        boost::system::error_code ec;
        const std::size_t n = target.receive_from(asio::buffer(buf), from, 0, ec);
        EXPECT_EQ(ec, asio::error::would_block)
            << "the server sent " << n << " bytes to the stranger's address";
        node.client->close();
        server->close();
    });
}

// A node whose connection with us is over (its entry lingers a while) pings us from a new
// address: it gets its pong, but the address does not become a target of our pings.
TEST(StrangerPathMessages, PingsFromANodeWithoutConnectionAddNoTargets) {
    RelayProcess relay;
    const std::string url = relay.url();
    run_async([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        const std::vector<asio::ip::address> loopback{kLoopback};
        EndpointConfig scfg = server_config();
        scfg.relay_urls = {url};
        scfg.candidate_addresses = loopback;
        scfg.offer_observed_address = false;
        auto server = bind_or_die(ex, scfg);
        const Identity former = Identity::generate();
        EndpointConfig ccfg = client_config();
        ccfg.identity = former;
        ccfg.ipv4_only = true;
        ccfg.candidate_addresses = loopback;
        ccfg.offer_observed_address = false;
        auto client = bind_or_die(ex, ccfg);
        NodeAddr addr{server->node_id(), {url}, {}};
        auto [c, s] = co_await (client->connect(addr, kAlpn) && server->accept());
        CO_ASSERT_TRUE(c.ok()) << c.error().text();
        CO_ASSERT_TRUE(s.ok()) << s.error().text();
        c->close(0, "done");
        CO_ASSERT_TRUE((co_await within(10s, s->closed())).has_value());
        client->close();

        udp::socket elsewhere(ex, udp::endpoint(kLoopback, 0));
        detail::PathCrypto crypto(former);
        detail::PathMessage ping;
        ping.type = detail::PathMessage::Type::Ping;
        ping.txid.fill(7);
        ping.wants_instance = true;
        const auto sealed = crypto.seal(server->node_id(), ping);
        elsewhere.send_to(asio::buffer(sealed), udp::endpoint(kLoopback, port_of(*server)));
        // The pong comes first; any ping of ours would have been sent right after it, and loopback
        // delivers on send.
        std::array<std::uint8_t, 2048> buf{};
        udp::endpoint from;
        auto got = co_await within(5s, elsewhere.async_receive_from(asio::buffer(buf), from, use_awaitable));
        CO_ASSERT_TRUE(got.has_value());
        auto opened = crypto.open(std::span(buf.data(), *got));
        CO_ASSERT_TRUE(opened.has_value());
        CO_ASSERT_TRUE(opened->second.type == detail::PathMessage::Type::Pong);
        elsewhere.non_blocking(true);
        boost::system::error_code ec;
        const std::size_t n = elsewhere.receive_from(asio::buffer(buf), from, 0, ec);
        EXPECT_EQ(ec, asio::error::would_block)
            << "the server sent " << n << " more bytes to the new address";
        server->close();
    });
}

}  // namespace
}  // namespace orvik::transport::test
