// The transport over a real orvik-relay on loopback: relay-only connections, the move to a
// validated direct path, and a relay that restarts under live connections.

#include <gtest/gtest.h>

#include "../transport/transport_harness.hpp"
#include "relay_harness.hpp"

namespace orvik::transport::test {
namespace {

using orvik::test::RelayProcess;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

EndpointConfig relay_server(const std::string& url, std::vector<asio::ip::address> candidates) {
    EndpointConfig c = server_config();
    c.relay_urls = {url};
    c.candidate_addresses = std::move(candidates);
    c.offer_observed_address = false;
    return c;
}

EndpointConfig relay_client(std::vector<asio::ip::address> candidates) {
    EndpointConfig c = client_config();
    c.ipv4_only = true;
    c.candidate_addresses = std::move(candidates);
    c.offer_observed_address = false;
    return c;
}

struct Relayed {
    std::shared_ptr<Endpoint> server, client;
    Connection client_conn, server_conn;
};

// Both endpoints offer `candidates`; the client dials the server by its relay alone, and the
// server echoes every stream.
awaitable<Relayed> relayed_pair(const std::string& url, std::vector<asio::ip::address> candidates) {
    auto ex = co_await asio::this_coro::executor;
    Relayed r;
    r.server = bind_or_die(ex, relay_server(url, candidates));
    r.client = bind_or_die(ex, relay_client(candidates));
    NodeAddr addr;
    addr.id = r.server->node_id();
    addr.relay_urls = {url};
    auto [c, s] = co_await (r.client->connect(addr, kAlpn) && r.server->accept());
    CO_ASSERT_TRUE(c.ok()) << c.error().text();
    CO_ASSERT_TRUE(s.ok()) << s.error().text();
    r.client_conn = *c;
    r.server_conn = *s;
    asio::co_spawn(ex, serve_echo(*s), asio::detached);
    co_return r;
}

// Waits until the connection's path is of `kind`; the last path seen either way.
awaitable<PathInfo> wait_path(const Connection& conn, PathInfo::Kind kind, std::chrono::milliseconds limit) {
    co_await eventually_async([&] { return conn.current_path().kind == kind; }, limit);
    co_return conn.current_path();
}

// Sends `size` bytes on a new stream and checks the echo hashes the same.
awaitable<void> echo_exact(Connection& conn, std::size_t size, std::uint64_t seed) {
    auto s = co_await conn.open_bi();
    CO_ASSERT_TRUE(s.ok()) << s.error().text();
    Hash sent, got;
    auto [w, r] = co_await (send_pattern(s->send, seed, size, sent) && drain(s->recv, got));
    CO_ASSERT_TRUE(w.ok()) << w.error().text();
    CO_ASSERT_TRUE(r.ok()) << r.error().text();
    CO_ASSERT_TRUE(*r == size) << *r;
    CO_ASSERT_TRUE(sent.done() == got.done());
}

TEST(RelayPath, RelayOnlyPeersTalkThroughTheRelayAndSayWhichOne) {
    RelayProcess relay;
    const std::string url = relay.url();
    run_async([&]() -> awaitable<void> {
        const std::vector<asio::ip::address> none;
        auto p = co_await relayed_pair(url, none);
        auto* c = &p.client_conn;
        auto* s = &p.server_conn;

        CO_ASSERT_TRUE(c->current_path().kind == PathInfo::Kind::Relay);
        CO_ASSERT_TRUE(c->current_path().relay_url == url) << c->current_path().relay_url;
        CO_ASSERT_TRUE(s->current_path().kind == PathInfo::Kind::Relay);
        co_await echo_exact(*c, 8 << 20, 1);
        // Nothing to validate: it stays on the relay. Nothing would announce a move either, so a
        // short quiet period is the only observable; a move ends it early.
        const auto still = co_await wait_path(*c, PathInfo::Kind::Direct, 1s);
        CO_ASSERT_TRUE(still.kind == PathInfo::Kind::Relay);
        p.client->close();
        p.server->close();
    });
}

TEST(RelayPath, StartsOnTheRelayThenMovesToTheDirectAddressItValidated) {
    RelayProcess relay;
    const std::string url = relay.url();
    run_async([&]() -> awaitable<void> {
        // Only the relay is dialled: the direct address comes from the server's offer.
        const std::vector<asio::ip::address> loopback{kLoopback};
        auto p = co_await relayed_pair(url, loopback);
        auto* c = &p.client_conn;
        auto* s = &p.server_conn;

        const auto direct = co_await wait_path(*c, PathInfo::Kind::Direct, 3s);
        CO_ASSERT_TRUE(direct.kind == PathInfo::Kind::Direct);
        CO_ASSERT_TRUE(direct.remote == udp::endpoint(kLoopback, port_of(*p.server))) << direct.remote;
        const auto back = co_await wait_path(*s, PathInfo::Kind::Direct, 3s);
        CO_ASSERT_TRUE(back.kind == PathInfo::Kind::Direct);
        CO_ASSERT_TRUE(back.remote.port() == port_of(*p.client)) << back.remote;
        co_await echo_exact(*c, 8 << 20, 2);
        CO_ASSERT_FALSE(c->is_closed());
        p.client->close();
        p.server->close();
    });
}

TEST(RelayPath, ConnectionsOutliveARelayRestart) {
    auto relay = std::make_unique<RelayProcess>();
    const std::uint16_t port = relay->port();
    const std::string url = relay->url();
    run_async([&]() -> awaitable<void> {
        const std::vector<asio::ip::address> none;
        auto p = co_await relayed_pair(url, none);
        auto* c = &p.client_conn;
        co_await echo_exact(*c, 1 << 20, 3);

        relay->process().kill();
        // Reaped: its sockets are closed, so both clients will see their relay connection end
        // whenever the new process comes up.
        CO_ASSERT_TRUE(relay->process().wait(5s).has_value());
        relay = std::make_unique<RelayProcess>(std::vector<std::string>{}, port);
        // Both clients come back on their own; the QUIC connection never noticed.
        co_await echo_exact(*c, 1 << 20, 4);
        CO_ASSERT_FALSE(c->is_closed());
        CO_ASSERT_TRUE(c->current_path().kind == PathInfo::Kind::Relay);
        p.client->close();
        p.server->close();
    });
}

}  // namespace
}  // namespace orvik::transport::test
