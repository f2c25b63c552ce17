// The transport over real UDP sockets on 127.0.0.1, both endpoints in this process.

#include <functional>
#include <thread>

#include <boost/asio/as_tuple.hpp>

#include "support/vanishing_endpoint.hpp"
#include "transport/path_messages.hpp"
#include "transport_harness.hpp"

namespace orvik::transport::test {
namespace {

// Runs two transport endpoints against each other and checks what an application sees: who it is
// connected to, how dials fail or are cancelled, how closes are reported, and whether stream data
// survives flow control. Most tests are one coroutine started by run_async, which gets its
// endpoints from connected_pair or bind_or_die and plays both client and server, with spawned
// coroutines for work that has to go on alongside. Waits that could hang are mostly bounded with
// within, whose empty result means the time ran out, or with eventually_async, which polls a
// condition. Where a test must know that traffic has settled, it prefers a round trip or a stats()
// query to a fixed pause.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------------------------
// Handshake and identities

TEST(Handshake, ConnectsToTheDialledKeyBothSidesKnowEachOther) {
    run_async([]() -> awaitable<void> {
        auto p = co_await connected_pair();
        // Checked in both directions, because a match on the client alone would not show that the
        // server learned who called it.
        EXPECT_EQ(p.client_conn.remote_node_id(), p.server->node_id());
        EXPECT_EQ(p.server_conn.remote_node_id(), p.client->node_id());
        EXPECT_EQ(p.client_conn.alpn(), kAlpn);
        EXPECT_EQ(p.server_conn.alpn(), kAlpn);
        const PathInfo path = p.client_conn.current_path();
        EXPECT_EQ(path.kind, PathInfo::Kind::Direct);
        EXPECT_EQ(path.remote, addr_of(*p.server).direct[0]);
        EXPECT_EQ(p.server_conn.current_path().kind, PathInfo::Kind::Direct);

        // Detached, so it serves while this coroutine goes on as the client; without it nothing
        // would answer the read below.
        asio::co_spawn(co_await asio::this_coro::executor, serve_echo(p.server_conn), asio::detached);
        auto s = co_await p.client_conn.open_bi();
        EXPECT_TRUE(s) << s.error().text();
        EXPECT_TRUE(co_await s->send.write_all(bytes("ping")));
        // Ends the sending direction only. The echo still comes back on the same stream.
        EXPECT_TRUE(co_await s->send.finish());
        std::array<std::uint8_t, 4> got{};
        EXPECT_TRUE(co_await s->recv.read_exact(got));
        EXPECT_EQ(std::string(got.begin(), got.end()), "ping");
        auto end = co_await s->recv.read_some(got);
        // A successful read of 0 bytes is the end of the stream, so the reply was exactly the four
        // bytes and nothing followed them.
        EXPECT_TRUE(end && *end == 0);
    });
}

TEST(Handshake, RefusalsFailTheConnectWithAClearReason) {
    struct Case {
        const char* name;
        // When set, the dial uses a freshly generated node id with the server's real address.
        bool wrong_key;
        std::string alpn;
        // A fragment of the error text, matched with contains(), so the wording around it is free
        // to change.
        std::string expected;
    };
    const Case cases[] = {
        {"wrong key", true, kAlpn, "peer key does not match the dialled node id"},
        {"wrong alpn", false, "other/1", "peer does not speak ALPN other/1"},
    };
    for (const auto& c : cases) {
        // Both cases go through the same assertions; the trace tells which one failed.
        SCOPED_TRACE(c.name);
        run_async([&]() -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto server = bind_or_die(ex, server_config());
            auto client = bind_or_die(ex, client_config());
            NodeAddr addr = addr_of(*server);
            // The address stays correct, so the dial does reach the server and fails on the
            // identity rather than on silence.
            if (c.wrong_key) addr.id = Identity::generate().node_id();
            // Two layers: the optional is empty if 10 s passed, and the Result inside it says how
            // connect() itself ended.
            auto conn = co_await within(10s, client->connect(addr, c.alpn));
            // An endless dial is a failure of its own here. The return is needed because the
            // checks below dereference conn.
            if (!conn) {
                ADD_FAILURE() << "connect neither failed nor succeeded";
                co_return;
            }
            CO_ASSERT_FALSE(*conn);
            EXPECT_TRUE(contains(conn->error().text(), c.expected)) << conn->error().text();
            // Nothing reached the server's accept queue.
            auto accepted = co_await within(300ms, server->accept());
            // Running out of time is the passing outcome here; a value of either kind would mean
            // that accept() had completed.
            EXPECT_FALSE(accepted.has_value());
            auto stats = co_await client->stats();
            // A refused dial must not stay behind in the count of connects waiting for an address.
            EXPECT_EQ(stats.waiting_connects, 0u);
        });
    }
}

// ---------------------------------------------------------------------------------------------
// Dialing

TEST(Connect, WaitsForAnAddressThenConnects) {
    run_async([]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto server = bind_or_die(ex, server_config());
        auto client = bind_or_die(ex, client_config());
        // These flags are shared by reference with the spawned coroutine and the dial wrapper, and
        // together they prove the order: waiting seen, address given, connected.
        bool address_given = false;
        bool was_waiting = false;
        asio::co_spawn(
            ex,
            [&]() -> awaitable<void> {
                // The address arrives only once the dial is seen waiting for one.
                was_waiting = co_await eventually_async(
                    [&]() -> awaitable<bool> { co_return (co_await client->stats()).waiting_connects == 1; },
                    10s);
                // Set before the address is handed over, so a dial that wakes at once cannot
                // finish while the flag still reads false.
                address_given = true;
                client->add_node_addr(addr_of(*server));
            },
            asio::detached);
        // Only a relay URL, which this endpoint cannot use yet: the dial waits for a direct address.
        NodeAddr relay_only;
        relay_only.id = server->node_id();
        relay_only.relay_urls = {"http://127.0.0.1:1"};
        bool connected_after_address = false;
        auto dial = [&]() -> awaitable<Result<Connection>> {
            auto r = co_await client->connect(relay_only, kAlpn);
            // Sampled as soon as connect() returns. Reading the flag after the joint wait below
            // would also pass if the address had arrived later than the connection.
            connected_after_address = address_given;
            co_return r;
        };
        // The awaitable && runs both operations at the same time and waits for the two results;
        // awaiting connect() first would leave no accept() pending on the server meanwhile.
        auto [c, s] = co_await (dial() && server->accept());
        EXPECT_TRUE(c) << c.error().text();
        EXPECT_TRUE(s) << s.error().text();
        EXPECT_TRUE(was_waiting) << "the connect never showed as waiting";
        EXPECT_TRUE(connected_after_address) << "connected before any direct address was known";
    });
}

// The destination connection id of a QUIC long-header packet; empty for anything else.
std::vector<std::uint8_t> long_header_dcid(std::span<const std::uint8_t> datagram) {
    // Byte 0 has its top bit set in a long header, bytes 1 to 4 are the version and byte 5 is the
    // id's length, so six bytes are needed before the length can be read.
    if (datagram.size() < 6 || (datagram[0] & 0x80) == 0) return {};
    const std::size_t len = datagram[5];
    // The length comes from the datagram itself and is checked before the range is built. With a
    // length of 8 the datagram needs at least 14 bytes, and bytes 6 to 13 are returned.
    if (datagram.size() < 6 + len) return {};
    return {datagram.begin() + 6, datagram.begin() + 6 + static_cast<std::ptrdiff_t>(len)};
}

// Cancels a dial in two states, waiting for an address and in the middle of the handshake.
// Counters show that the endpoint forgot it, and a plain socket at the dialled address shows that
// nothing more is sent for it.
TEST(Connect, CancelledConnectReleasesEverything) {
    run_async([]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto client = bind_or_die(ex, client_config());
        // A fresh id that no endpoint here holds, so neither dial can succeed.
        const NodeId nobody = Identity::generate().node_id();

        // Waiting for an address.
        NodeAddr no_addr;
        no_addr.id = nobody;
        // When the limit passes, within cancels the connect, and the empty optional shows that it
        // was cancelled rather than failing by itself.
        auto waiting = co_await within(200ms, client->connect(no_addr, kAlpn));
        EXPECT_FALSE(waiting.has_value());
        auto st = co_await client->stats();
        EXPECT_EQ(st.waiting_connects, 0u);

        // Mid-handshake, towards a socket that never answers.
        udp::socket silent(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
        NodeAddr silent_addr;
        silent_addr.id = nobody;
        // The socket was bound to port 0, so its real port has to be read back from it.
        silent_addr.direct = {silent.local_endpoint()};
        auto dialing = co_await within(300ms, client->connect(silent_addr, kAlpn));
        EXPECT_FALSE(dialing.has_value());
        st = co_await client->stats();
        EXPECT_EQ(st.connections, 0u);
        // Connections and their ids are counted separately, so a dial that releases one and leaves
        // the other registered is caught.
        EXPECT_EQ(st.connection_ids, 0u);
        EXPECT_EQ(st.waiting_connects, 0u);

        // The Initial (and our goodbye) arrived; after that, silence: no retransmission of a dead
        // attempt. A second attempt at the same socket, started now, is the clock: its first
        // retransmission is due after the dead one's would have been, so once it arrives, anything
        // of the dead attempt's would have arrived before it. The endpoint runs on this thread and
        // loopback delivers within the send call, so a write pass is complete whenever we look.
        std::array<std::uint8_t, 2048> buf{};
        // The endpoint also pings the address it dials (path messages): those are not attempts.
        auto next_dcid = [&](std::chrono::milliseconds limit) -> awaitable<std::vector<std::uint8_t>> {
            // One deadline covers the whole loop, so path messages that are skipped use up the
            // limit instead of restarting it.
            const auto until = std::chrono::steady_clock::now() + limit;
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now());
                // An empty result stands for a timeout, a receive error and a datagram without a
                // long header alike; callers treat it as "no attempt seen".
                if (left <= 0ms) co_return std::vector<std::uint8_t>{};
                auto got = co_await within(
                    left, silent.async_receive(asio::buffer(buf), asio::as_tuple(use_awaitable)));
                // as_tuple delivers the error code as a value instead of throwing. An empty got
                // means the time ran out, and element 0 is the error code.
                if (!got || std::get<0>(*got)) co_return std::vector<std::uint8_t>{};
                const std::span<const std::uint8_t> datagram{buf.data(), std::get<1>(*got)};
                if (!detail::is_path_message(datagram)) co_return long_header_dcid(datagram);
            }
        };
        // Takes what is already queued without suspending, so no other coroutine on this thread
        // can send in between. It reuses buf, which is fine as long as no next_dcid() is pending.
        auto drain_dcids = [&] {
            std::vector<std::vector<std::uint8_t>> ids;
            boost::system::error_code ec;
            // A blocking receive would stop this thread, and the endpoint runs on it too.
            silent.non_blocking(true);
            while (silent.available(ec) > 0 && !ec) {
                const std::size_t n = silent.receive(asio::buffer(buf), 0, ec);
                if (!ec && !detail::is_path_message({buf.data(), n}))
                    ids.push_back(long_header_dcid({buf.data(), n}));
            }
            return ids;
        };
        const auto dead = co_await next_dcid(5s);
        CO_ASSERT_FALSE(dead.empty()) << "the cancelled attempt sent nothing";
        drain_dcids();  // the rest of its flight and the goodbye

        // This timer never expires by itself; it is a switch that ends the second attempt when
        // cancelled.
        asio::steady_timer stop(ex, std::chrono::steady_clock::time_point::max());
        bool second_done = false;
        asio::co_spawn(
            ex,
            [&]() -> awaitable<void> {
                // The awaitable || ends when one side succeeds, then cancels the other, so
                // cancelling the timer also cancels the connect. as_tuple matters: a cancelled
                // wait that threw would count as a failure, and || would go on waiting for the
                // connect.
                co_await (client->connect(silent_addr, kAlpn) ||
                          stop.async_wait(asio::as_tuple(use_awaitable)));
                second_done = true;
            },
            asio::detached);
        const auto live = co_await next_dcid(5s);
        CO_ASSERT_FALSE(live.empty()) << "the second attempt sent nothing";
        // A new attempt chooses its own random destination id, so an equal id would mean the
        // packet belongs to the cancelled dial.
        EXPECT_NE(live, dead) << "the cancelled attempt was retransmitted";
        // Also empties the queue of the second attempt's first flight, so that the next packet
        // read is one sent later.
        for (const auto& id : drain_dcids()) EXPECT_EQ(id, live) << "the cancelled attempt was retransmitted";
        const auto resent = co_await next_dcid(10s);
        EXPECT_EQ(resent, live) << "expected the second attempt's retransmission first";
        stop.cancel();
        // The spawned coroutine refers to stop, client and second_done in this frame, so it has to
        // finish before the test returns.
        EXPECT_TRUE(co_await eventually_async([&] { return second_done; }, 5s));
        st = co_await client->stats();
        EXPECT_EQ(st.connections, 0u);
        EXPECT_EQ(st.waiting_connects, 0u);
    });
}

TEST(Endpoint, CloseFailsPendingOperations) {
    run_async([]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto server = bind_or_die(ex, server_config());
        // Empty while the accept is pending, then holds its result, so has_value() tells "still
        // waiting" from "failed".
        std::optional<Result<Connection>> a;
        asio::co_spawn(
            ex, [&]() -> awaitable<void> { a = co_await server->accept(); }, asio::detached);
        // Let the accept reach the endpoint; its strand runs in order, so once a later stats() has
        // an answer, the accept is registered and pending.
        co_await asio::post(ex, use_awaitable);
        co_await server->stats();
        EXPECT_FALSE(a.has_value());
        server->close();
        // close() is not awaited and the accept completes in a coroutine of its own, so the
        // outcome is polled for instead of read right away.
        CO_ASSERT_TRUE(co_await eventually_async([&] { return a.has_value(); }, 5s));
        CO_ASSERT_FALSE(*a);
        EXPECT_TRUE(contains(a->error().text(), "closed")) << a->error().text();
    });
}

TEST(Endpoint, SocketLayout) {
    // The context is never run in this test: bind() and local_endpoints() have to give their
    // answers without it.
    asio::io_context ctx;
    EndpointConfig v4only = client_config();
    v4only.ipv4_only = true;
    auto a = Endpoint::bind(ctx.get_executor(), v4only);
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_EQ((*a)->local_endpoints().size(), 1u);
    EXPECT_EQ((*a)->local_endpoints()[0].address(), asio::ip::address_v4::any());
    // A port other than 0 shows that the system's choice was read back from the socket.
    EXPECT_NE((*a)->local_endpoints()[0].port(), 0);

    auto b = Endpoint::bind(ctx.get_executor(), client_config());
    ASSERT_TRUE(b) << b.error().text();
    // The order is checked as well as the count: the IPv4 socket comes first and the IPv6 one
    // second.
    ASSERT_EQ((*b)->local_endpoints().size(), 2u);  // loopback has IPv6 here
    EXPECT_TRUE((*b)->local_endpoints()[0].address().is_v4());
    EXPECT_TRUE((*b)->local_endpoints()[1].address().is_v6());

    auto c = Endpoint::bind(ctx.get_executor(), server_config());
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_EQ((*c)->local_endpoints().size(), 1u);
    EXPECT_EQ((*c)->local_endpoints()[0].address(), asio::ip::address_v4::loopback());

    // The port is taken now: a second bind on it fails with the system's reason.
    auto d = Endpoint::bind(ctx.get_executor(), server_config(Identity::generate(), port_of(**c)));
    // c must still be alive here, since its socket is what holds the port. The identity is a new
    // one, so the port is what the two have in common.
    ASSERT_FALSE(d);
    EXPECT_TRUE(contains(d.error().text(), "cannot bind UDP 127.0.0.1 port")) << d.error().text();
}

TEST(Endpoint, DestroyingTheIoContextFreesEndpointsWithPendingOperations) {
    unsigned short port = 0;
    {
        asio::io_context ctx;
        auto server = bind_or_die(ctx.get_executor(), server_config());
        // Read while the endpoint is still at hand, and kept outside the block because the second
        // bind needs it after the context is gone.
        port = port_of(*server);
        // A coroutine that owns the endpoint and waits on it forever.
        asio::co_spawn(
            ctx, [server]() -> awaitable<void> { co_await server->accept(); }, asio::detached);
        // The handle captured by the coroutine's lambda is now the one left in this test, so the
        // endpoint's life depends on a wait that never ends.
        server.reset();
        // Gives the coroutine time to start and suspend in accept(); without a run, the context
        // would be destroyed with no operation pending.
        ctx.run_for(50ms);
    }
    // Nothing kept the endpoint (and its socket) alive past its io_context.
    asio::io_context ctx;
    // The port serves as the probe: a socket left open would still hold it and this bind would
    // fail, as the last one in SocketLayout does.
    auto again = Endpoint::bind(ctx.get_executor(), server_config(Identity::generate(), port));
    EXPECT_TRUE(again) << again.error().text();
}

// ---------------------------------------------------------------------------------------------
// Closing

TEST(Close, CodeAndReasonReachThePeer) {
    run_async([]() -> awaitable<void> {
        auto p = co_await connected_pair();
        p.client_conn.close(1, "viewer disconnect");
        auto info = co_await within(5s, p.server_conn.closed());
        CO_ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->by, CloseInfo::By::Peer);
        EXPECT_EQ(info->code, 1u);
        EXPECT_EQ(info->reason, "viewer disconnect");
        EXPECT_TRUE(p.server_conn.is_closed());

        // The side that called close() gets the same code, but marked Local instead of Peer.
        auto mine = co_await p.client_conn.closed();
        EXPECT_EQ(mine.by, CloseInfo::By::Local);
        EXPECT_EQ(mine.code, 1u);
        // A later operation fails with the code and reason of the close, so a caller learns why
        // the connection is gone and not just that it is.
        auto s = co_await p.client_conn.open_bi();
        CO_ASSERT_FALSE(s);
        EXPECT_TRUE(contains(s.error().text(), "connection closed (code 1: viewer disconnect)"))
            << s.error().text();
    });
}

TEST(Close, DroppingTheLastHandleClosesTheConnection) {
    run_async([]() -> awaitable<void> {
        auto p = co_await connected_pair();
        // Assigning an empty handle destroys the old one without a call to close(). The peer then
        // sees code 0 and a fixed reason in place of the application's own.
        p.client_conn = Connection();
        auto info = co_await within(5s, p.server_conn.closed());
        CO_ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->by, CloseInfo::By::Peer);
        EXPECT_EQ(info->code, 0u);
        EXPECT_EQ(info->reason, "connection dropped");
    });
}

TEST(Close, DataSentBeforeCloseIsStillRead) {
    run_async([]() -> awaitable<void> {
        auto p = co_await connected_pair();
        auto s = co_await p.client_conn.open_bi();
        CO_ASSERT_TRUE(s);
        // The server learns of a stream from its first bytes, so without this write accept_bi()
        // below would have nothing to return.
        EXPECT_TRUE(co_await s->send.write_all(bytes("hello")));
        auto in = co_await p.server_conn.accept_bi();
        CO_ASSERT_TRUE(in);
        Hash sent;
        // Fits the client's receive window unread; finish() returns once the client acknowledged it.
        EXPECT_TRUE(co_await send_pattern(in->send, 7, 200'000, sent));
        // By now the 200,000 bytes are acknowledged but unread, so what is tested is the client's
        // buffer and not a race with the network.
        p.server_conn.close(3, "bye");
        // Waits until the client knows of the close, so that the whole drain runs on a closed
        // connection.
        co_await p.client_conn.closed();
        Hash got;
        auto n = co_await drain(s->recv, got);
        CO_ASSERT_TRUE(n) << n.error().text();
        EXPECT_EQ(*n, 200'000u);
        EXPECT_EQ(got.done(), sent.done());
    });
}

TEST(Close, KeepAliveHoldsAQuietConnectionOpen) {
    run_async([]() -> awaitable<void> {
        auto scfg = server_config();
        auto ccfg = client_config();
        // Both ends get the same values. A keep-alive every 250 ms leaves room for about six
        // within one idle timeout of 1500 ms.
        for (auto* c : {&scfg, &ccfg}) c->idle_timeout = 1500ms, c->keep_alive = 250ms;
        auto p = co_await connected_pair(scfg, ccfg);
        // Staying open is only observable over time: twice the idle timeout without a byte of
        // application data, ended early by a close.
        auto closed = co_await within(3000ms, p.client_conn.closed());
        // An empty optional passes. describe(*closed) is evaluated only if the expectation fails,
        // which is when there is a value to dereference.
        EXPECT_FALSE(closed.has_value()) << describe(*closed);
        EXPECT_FALSE(p.client_conn.is_closed());
        EXPECT_FALSE(p.server_conn.is_closed());
    });
}

TEST(Close, IdleTimeoutWhenThePeerVanishes) {
    run_async([]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        orvik::test::VanishingEndpoint srv;
        // Bound on srv's own io_context and not on the test's executor, so the server can go away
        // while the client keeps running.
        srv.endpoint = bind_or_die(srv.ctx->get_executor(), server_config());
        auto ccfg = client_config();
        ccfg.idle_timeout = 1000ms;
        ccfg.keep_alive = 300ms;
        auto client = bind_or_die(ex, ccfg);
        auto [c, s] = co_await (client->connect(addr_of(*srv.endpoint), kAlpn) && srv.endpoint->accept());
        CO_ASSERT_TRUE(c && s);
        srv.conn = std::move(s).value();  // no server handle may outlive its io_context
        srv.vanish();
        const auto t0 = std::chrono::steady_clock::now();
        auto info = co_await within(10s, c->closed());
        CO_ASSERT_TRUE(info.has_value());
        // IdleTimeout and not Peer: the client was told nothing and had to work it out from the
        // silence.
        EXPECT_EQ(info->by, CloseInfo::By::IdleTimeout);
        // Keep-alives go out every 300 ms with no answer. If sending them kept restarting the 1000
        // ms timeout, the connection would never end; 5 s leaves room for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        auto open = co_await c->open_bi();
        CO_ASSERT_FALSE(open);
        EXPECT_TRUE(contains(open.error().text(), "timed out")) << open.error().text();
    });
}

TEST(Close, StatelessResetWhenTheHostRestartsWithTheSameKey) {
    run_async([]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Kept for the whole test because both server instances are bound with it.
        const Identity host = Identity::generate();
        orvik::test::VanishingEndpoint first;
        first.endpoint = bind_or_die(first.ctx->get_executor(), server_config(host));
        // Taken before the first server vanishes; its port is needed for the second bind.
        const NodeAddr addr = addr_of(*first.endpoint);
        auto client = bind_or_die(ex, client_config());
        auto [c, s] = co_await (client->connect(addr, kAlpn) && first.endpoint->accept());
        CO_ASSERT_TRUE(c && s);
        first.conn = std::move(s).value();
        first.vanish();

        orvik::test::VanishingEndpoint second;
        // The port has to match so that the client's packets arrive here. The key has to match
        // because a reset is accepted only with the token the first instance issued, and this
        // instance has none of that one's connection state.
        second.endpoint = bind_or_die(second.ctx->get_executor(), server_config(host, addr.direct[0].port()));
        const auto t0 = std::chrono::steady_clock::now();
        // Opening still succeeds, as the client has not yet noticed that the host restarted.
        auto stream = co_await c->open_bi();
        CO_ASSERT_TRUE(stream);
        // This data gives the restarted host a packet to answer; a reset is sent only in reply to
        // one.
        EXPECT_TRUE(co_await stream->send.write_all(bytes("anyone there?")));
        auto info = co_await within(10s, c->closed());
        CO_ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->by, CloseInfo::By::StatelessReset);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // well inside the 15 s idle timeout
        auto st = co_await client->stats();
        EXPECT_EQ(st.connections, 0u);
    });
}

// ---------------------------------------------------------------------------------------------
// Streams

// One echo round trip on a stream of its own. Everything the peer sent before its answer (ACKs and
// window updates for other streams included) has reached us by the time it returns.
awaitable<bool> ping(Connection& conn) {
    // Needs serve_echo running on the other end, otherwise the read below never completes.
    auto s = co_await conn.open_bi();
    if (!s) co_return false;
    std::array<std::uint8_t, 4> got{};
    // These && join finished results, not awaitables, so the steps run strictly in order and stop
    // at the first failure.
    co_return co_await s->send.write_all(bytes("ping")) && co_await s->send.finish() &&
        co_await s->recv.read_exact(got);
}

// Waits until the writer of a stream whose reader does not read has stopped for good: the
// client holds nothing unacknowledged and `progress` stood still over a round trip.
awaitable<bool> writer_stalled(Connection& conn, const std::size_t& progress) {
    co_return co_await eventually_async(
        [&]() -> awaitable<bool> {
            // progress is a reference to the writer's live counter, so this copy is what allows a
            // comparison after the round trip.
            const std::size_t before = progress;
            if (!co_await ping(conn)) co_return false;
            // Both conditions are needed: a counter can stand still while data is on its way, and
            // nothing may be in flight just before the next write.
            co_return progress == before && (co_await conn.stats()).bytes_in_flight == 0;
        },
        10s);
}

TEST(Streams, HundredMegabytesEachWayArriveIntact) {
    run_async(
        []() -> awaitable<void> {
            // 100 << 20 is 104,857,600 bytes in each direction.
            constexpr std::size_t kTotal = 100u << 20;
            auto p = co_await connected_pair();
            auto cs = co_await p.client_conn.open_bi();
            CO_ASSERT_TRUE(cs);
            // The server learns of the stream with its first bytes, so it is accepted alongside.
            Hash c_sent, c_got, s_sent, s_got;
            Result<std::size_t> c_n = std::size_t{0}, s_n = std::size_t{0};
            // The outcomes live outside the two lambdas because a CO_ASSERT inside one would leave
            // just that lambda, not the test.
            Status c_w = ok_status(), s_w = ok_status();
            auto client_side = [&]() -> awaitable<void> {
                // Each end sends and reads at the same time. If both sent first and read later,
                // the flow control windows would fill and neither side could go on.
                auto [w, n] = co_await (send_pattern(cs->send, 1, kTotal, c_sent) && drain(cs->recv, c_got));
                c_w = w, c_n = n;
            };
            auto server_side = [&]() -> awaitable<void> {
                auto ss = co_await p.server_conn.accept_bi();
                // Throwing makes the && below cancel the client's side, which would otherwise keep
                // waiting for a peer that never reads.
                if (!ss) throw std::runtime_error(ss.error().text());
                auto [w, n] = co_await (send_pattern(ss->send, 2, kTotal, s_sent) && drain(ss->recv, s_got));
                s_w = w, s_n = n;
            };
            co_await (client_side() && server_side());
            EXPECT_TRUE(c_w) << c_w.error().text();
            EXPECT_TRUE(s_w) << s_w.error().text();
            CO_ASSERT_TRUE(c_n && s_n);
            EXPECT_EQ(*c_n, kTotal);
            EXPECT_EQ(*s_n, kTotal);
            // Compared crosswise: what one side sent against what the other received. The two
            // directions use different seeds, so mixed-up data would not match.
            EXPECT_EQ(c_sent.done(), s_got.done());
            EXPECT_EQ(s_sent.done(), c_got.done());
        },
        120s);
}

TEST(Streams, TwoHundredConcurrentStreamsKeepTheirOwnData) {
    run_async([]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto p = co_await connected_pair();
        asio::co_spawn(ex, serve_echo(p.server_conn), asio::detached);
        constexpr int kStreams = 200;
        int ok = 0, finished = 0;
        // Doubles as signal and time limit: the last stream cancels it, and if some never finish
        // it fires after 60 s.
        asio::steady_timer all_done(ex, 60s);
        for (int i = 0; i < kStreams; ++i) {
            asio::co_spawn(
                ex,
                [&, i]() -> awaitable<void> {
                    // Sizes run from 20,000 bytes for stream 0 to 39,303 for stream 199, and the
                    // seeds differ too, so bytes delivered to the wrong stream show up in the
                    // length or the hash.
                    const std::size_t size = 20'000 + static_cast<std::size_t>(i) * 97;
                    auto s = co_await p.client_conn.open_bi();
                    if (s) {
                        Hash sent, got;
                        auto w = co_await send_pattern(s->send, 1000 + i, size, sent, 7000);
                        auto n = co_await drain(s->recv, got);
                        if (w && n && *n == size && sent.done() == got.done()) ++ok;
                    }
                    // Counted whether or not the stream succeeded, so one failure does not hold
                    // the test up for the full minute.
                    if (++finished == kStreams) all_done.cancel();
                },
                asio::detached);
        }
        boost::system::error_code ec;
        // Being cancelled is the normal end of this wait and arrives as an error code;
        // redirect_error keeps it from being thrown.
        co_await all_done.async_wait(asio::redirect_error(use_awaitable, ec));
        // Checked apart from ok, to tell streams that never ended from streams that ended with
        // wrong data.
        EXPECT_EQ(finished, kStreams);
        EXPECT_EQ(ok, kStreams);
    });
}

TEST(Streams, HalfCloseKeepsTheOtherDirectionOpen) {
    run_async([]() -> awaitable<void> {
        auto p = co_await connected_pair();
        auto cs = co_await p.client_conn.open_bi();
        CO_ASSERT_TRUE(cs);
        EXPECT_TRUE(co_await cs->send.write_all(bytes("request")));
        EXPECT_TRUE(co_await cs->send.finish());

        auto ss = co_await p.server_conn.accept_bi();
        CO_ASSERT_TRUE(ss);
        std::array<std::uint8_t, 7> req{};
        EXPECT_TRUE(co_await ss->recv.read_exact(req));
        EXPECT_EQ(std::string(req.begin(), req.end()), "request");
        auto eof = co_await ss->recv.read_some(req);
        CO_ASSERT_TRUE(eof);
        EXPECT_EQ(*eof, 0u);  // the client's FIN, while the server's side is still open

        EXPECT_TRUE(co_await ss->send.write_all(bytes("part one, ")));
        // The client holds part one before part two is written.
        std::string reply;
        std::array<std::uint8_t, 64> buf{};
        // One read may return less than was written, so it loops until the 10 bytes of "part one,
        // " are there.
        while (reply.size() < 10) {
            auto n = co_await cs->recv.read_some(buf);
            // 0 bytes would mean that the stream ended before part two; stopping on it also keeps
            // the loop from spinning.
            CO_ASSERT_TRUE(n && *n > 0);
            reply.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        EXPECT_EQ(reply, "part one, ");
        EXPECT_TRUE(co_await ss->send.write_all(bytes("part two")));
        EXPECT_TRUE(co_await ss->send.finish());

        for (;;) {
            auto n = co_await cs->recv.read_some(buf);
            CO_ASSERT_TRUE(n) << n.error().text();
            if (*n == 0) break;
            reply.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        EXPECT_EQ(reply, "part one, part two");
        // A stream that ended early fails read_exact.
        auto short_read = co_await cs->recv.read_exact(buf);
        // buf asks for 64 bytes and the stream is already at its end, so the request cannot be
        // filled.
        EXPECT_FALSE(short_read);
    });
}

TEST(Streams, SlowReaderStopsTheWriterAfterAboutOneWindow) {
    run_async([]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // 64 chunks of 64 KiB make 4 MiB, far more than a stream can take while its reader is
        // idle.
        constexpr std::size_t kChunk = 64 * 1024, kChunks = 64;
        auto p = co_await connected_pair();
        auto cs = co_await p.client_conn.open_bi();
        CO_ASSERT_TRUE(cs);
        std::size_t accepted = 0;
        bool writer_done = false;
        // Never expires; the writer cancels it as a signal that it is done.
        asio::steady_timer writer_finished(ex, std::chrono::steady_clock::time_point::max());
        Hash sent;
        asio::co_spawn(
            ex,
            [&]() -> awaitable<void> {
                Pattern pat(5);
                std::vector<std::uint8_t> buf(kChunk);
                for (std::size_t i = 0; i < kChunks; ++i) {
                    pat.fill(buf.data(), buf.size());
                    sent.update(buf.data(), buf.size());
                    if (!co_await cs->send.write_all(buf)) co_return;
                    // Advances only after write_all() took the whole chunk, so a chunk that is
                    // blocked halfway is not counted.
                    accepted += kChunk;
                }
                co_await cs->send.finish();
                // Set before the cancel, and checked before the wait on the timer, so a writer
                // that finishes early is not waited for.
                writer_done = true;
                writer_finished.cancel();
            },
            asio::detached);

        auto ss = co_await p.server_conn.accept_bi();
        CO_ASSERT_TRUE(ss);
        // Started only after the test has accepted its own stream; earlier, the echo server could
        // take that stream and read it, and the writer would never stall.
        asio::co_spawn(ex, serve_echo(p.server_conn), asio::detached);
        CO_ASSERT_TRUE(co_await writer_stalled(p.client_conn, accepted));
        const std::size_t stalled = accepted;
        // The peer's stream window (256 KiB) plus the sender's slack (64 KiB); never the whole 4 MiB.
        EXPECT_GE(stalled, 256u * 1024);
        // 256 KiB plus 64 KiB is 320 KiB, or five chunks; the limit allows one chunk more.
        EXPECT_LE(stalled, 384u * 1024);
        // Traffic on other streams must not let the stalled one move on.
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await ping(p.client_conn));
        EXPECT_EQ(accepted, stalled);

        Hash got;
        // Reading reopens the window and frees the writer. It ends at the FIN, so it returns only
        // after the last chunk has been written.
        auto n = co_await drain(ss->recv, got);
        CO_ASSERT_TRUE(n) << n.error().text();
        EXPECT_EQ(*n, kChunk * kChunks);
        EXPECT_EQ(got.done(), sent.done());
        // finish() completes once the peer acknowledged everything: wait for that, not for a while.
        if (!writer_done) co_await within(5000ms, writer_finished.async_wait(asio::as_tuple(use_awaitable)));
        EXPECT_TRUE(writer_done);
    });
}

// The outcomes of `calls` attempts in a row, joined by commas.
awaitable<std::string> attempts(std::function<std::string()> attempt, int calls) {
    // Being a coroutine, this can be spawned on a chosen executor. It takes the function by value,
    // so its frame owns a copy for as long as it runs.
    std::string seen;
    for (int i = 0; i < calls; ++i) seen += (i ? "," : "") + attempt();
    co_return seen;
}

TEST(Streams, TryReadSomeGivesOnlyWhatIsWaitingAndOnlyOnTheEndpointsExecutor) {
    run_async([]() -> awaitable<void> {
        auto p = co_await connected_pair();
        auto cs = co_await p.client_conn.open_bi();
        CO_ASSERT_TRUE(cs);
        // The server sees a stream once it carries data.
        EXPECT_TRUE(co_await cs->send.write_all(bytes("x")));
        auto ss = co_await p.server_conn.accept_bi();
        CO_ASSERT_TRUE(ss);
        std::array<std::uint8_t, 1> first{};
        EXPECT_TRUE(co_await ss->recv.read_exact(first));

        // Each call's outcome as text: "wait", "error", "end" or the bytes.
        std::vector<std::uint8_t> buf(2);
        // The result has two layers: an empty optional means nothing can be read now, and the
        // Result inside holds an error or a byte count, where 0 is the end.
        std::function<std::string()> attempt = [&] {
            auto r = cs->recv.try_read_some(buf);
            if (!r) return std::string("wait");
            if (!*r) return std::string("error");
            if (**r == 0) return std::string("end");
            return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r));
        };
        // Runs the attempts on the client endpoint's executor and brings the joined text back to
        // this coroutine.
        auto on_endpoint = [&](int calls) {
            return asio::co_spawn(p.client->executor(), attempts(attempt, calls), use_awaitable);
        };

        // The server has sent nothing yet, so this is a true "nothing waiting" on the right
        // executor, to set against the refusal below.
        EXPECT_EQ(co_await on_endpoint(1), "wait");
        EXPECT_TRUE(co_await ss->send.write_all(bytes("abc")));
        // finish() completes once the client acknowledged everything: the bytes and the FIN wait there.
        EXPECT_TRUE(co_await ss->send.finish());
        EXPECT_EQ(attempt(), "wait");  // off the endpoint's executor
        // With a 2-byte buffer, "abc" and the FIN take three calls: "ab", then "c", then the end.
        // It also shows that the refused attempt above consumed nothing.
        EXPECT_EQ(co_await on_endpoint(3), "ab,c,end");
    });
}

TEST(Streams, ResetAndStopReachThePeer) {
    run_async([]() -> awaitable<void> {
        auto p = co_await connected_pair();

        // The client abandons a stream: the server's read fails with the code.
        auto a = co_await p.client_conn.open_bi();
        CO_ASSERT_TRUE(a);
        EXPECT_TRUE(co_await a->send.write_all(bytes("abc")));
        a->send.reset(5);
        auto sa = co_await p.server_conn.accept_bi();
        CO_ASSERT_TRUE(sa);
        std::array<std::uint8_t, 16> buf{};
        // Starts at 1 so that the loop runs at least once. It reads past whatever data arrives
        // ahead of the reset and stops at the error, or at a clean end, which the next check
        // rejects.
        Result<std::size_t> r = std::size_t{1};
        while (r && *r > 0) r = co_await sa->recv.read_some(buf);
        CO_ASSERT_FALSE(r);
        EXPECT_TRUE(contains(r.error().text(), "reset by the peer (code 5)")) << r.error().text();

        // The server stops reading: the client's blocked writer fails instead of hanging.
        auto b = co_await p.client_conn.open_bi();
        CO_ASSERT_TRUE(b);
        // 4 MiB is far beyond what the peer lets in unread, so the write is sure to block.
        std::vector<std::uint8_t> big(4u << 20, 0x5a);
        auto ex = co_await asio::this_coro::executor;
        std::optional<Status> write_result;
        asio::co_spawn(
            ex, [&]() -> awaitable<void> { write_result = co_await b->send.write_all(big); }, asio::detached);
        // Accepted before the echo server starts, which would otherwise take this stream and read
        // it, letting the writer go on.
        auto sb = co_await p.server_conn.accept_bi();
        CO_ASSERT_TRUE(sb);
        asio::co_spawn(ex, serve_echo(p.server_conn), asio::detached);
        const std::size_t no_progress = 0;  // one write_all call: its completion is the only progress
        CO_ASSERT_TRUE(co_await writer_stalled(p.client_conn, no_progress));
        EXPECT_FALSE(write_result.has_value());  // blocked on flow control
        // Acts on the server's receiving side, yet the effect has to show up in the client's
        // write_all().
        sb->recv.stop(9);
        CO_ASSERT_TRUE(co_await eventually_async([&] { return write_result.has_value(); }, 5s));
        EXPECT_FALSE(*write_result);
        // Resetting or stopping a stream ends that stream; the connection carries on.
        EXPECT_FALSE(p.client_conn.is_closed());
    });
}

TEST(Streams, ReadAndWriteHonourCancellation) {
    run_async([]() -> awaitable<void> {
        auto p = co_await connected_pair();
        auto cs = co_await p.client_conn.open_bi();
        CO_ASSERT_TRUE(cs);
        std::array<std::uint8_t, 8> buf{};
        // Nothing has been sent on this stream, so the read can only end by being cancelled.
        auto nothing = co_await within(200ms, cs->recv.read_some(buf));
        EXPECT_FALSE(nothing.has_value());
        // The stream still works after a cancelled read.
        asio::co_spawn(co_await asio::this_coro::executor, serve_echo(p.server_conn), asio::detached);
        EXPECT_TRUE(co_await cs->send.write_all(bytes("12345678")));
        // The full eight bytes must arrive, so the cancelled read has neither swallowed data nor
        // left the stream busy.
        EXPECT_TRUE(co_await cs->recv.read_exact(buf));
        EXPECT_EQ(std::string(buf.begin(), buf.end()), "12345678");
        // Cancelling this wait gives up the waiting, not the connection; an empty result also
        // shows that the connection stayed open through the cancelled read.
        auto closed = co_await within(100ms, p.client_conn.closed());
        EXPECT_FALSE(closed.has_value());
    });
}

}  // namespace
}  // namespace orvik::transport::test
