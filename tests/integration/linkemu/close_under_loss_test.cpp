// A CONNECTION_CLOSE lost on the way: two transport endpoints of this process talk through
// orvik-linkemu, which blackholes both directions for 300 ms around the close. The other side must
// still learn the code and reason well before its 15 s idle timeout.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime.hpp"
#include "support/async_run.hpp"
#include "support/process.hpp"
#include "transport/endpoint.hpp"

namespace orvik::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using transport::CloseInfo;
using transport::Connection;
using udp = asio::ip::udp;
// Completion errors come back as a value in the result tuple, so a timer wait that gets cancelled
// ends normally instead of throwing.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
const std::string kAlpn = "orvik-tunnel/1";

// Both ends get a fresh identity and a loopback port picked by the system (port 0), so cases can't
// collide on a fixed port. Only the server accepts incoming connections. A failed bind throws,
// which fails the test.
std::shared_ptr<transport::Endpoint> bind(Runtime& rt, bool server) {
    transport::EndpointConfig c;
    c.identity = transport::Identity::generate();
    c.alpns = {kAlpn};
    c.bind = udp::endpoint(asio::ip::address_v4::loopback(), 0);
    c.accept_incoming = server;
    c.idle_timeout = 15s;
    auto ep = transport::Endpoint::bind(rt.executor(), std::move(c));
    if (!ep) throw std::runtime_error("bind failed: " + ep.error().text());
    return *ep;
}

// Races the connection's end against a timer and blocks the calling test thread for the outcome.
// An empty result means that `limit` ran out first.
std::optional<CloseInfo> wait_closed(Runtime& rt, Connection& c, std::chrono::milliseconds limit) {
    // The lambda captures nothing and takes its arguments by value: they live in the coroutine
    // frame, so no suspended step depends on the lambda object or on this function's locals.
    return run_on(
        rt, [](Connection c, std::chrono::milliseconds limit) -> asio::awaitable<std::optional<CloseInfo>> {
            asio::steady_timer timer(co_await asio::this_coro::executor, limit);
            // `||` finishes with the first side to complete and cancels the other. Index 0 holds
            // the close info, index 1 the timer.
            auto first = co_await (c.closed() || timer.async_wait(kNoThrow));
            if (first.index() == 1) co_return std::nullopt;
            co_return std::get<0>(std::move(first));
        }(c, limit));
}

// Keeps writing on a stream of its own until the connection ends: a peer with data in flight.
asio::awaitable<void> keep_sending(Connection c) {
    auto stream = co_await c.open_bi();
    if (!stream) co_return;
    const std::string chunk(1000, 'x');
    const auto* data = reinterpret_cast<const std::uint8_t*>(chunk.data());
    for (;;) {
        // A failed write is the loop's only way out; the pause below merely paces it to about 1000
        // bytes every 20 ms.
        if (!co_await stream->send.write_all({data, chunk.size()})) co_return;
        asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
        co_await pause.async_wait(kNoThrow);
    }
}

// One signal serves for both directions of the switch, so calls must alternate and `expect` names
// the state just entered. Waiting for that line means the link has switched before the caller goes
// on. ASSERT_TRUE returns from the enclosing function, hence the void return type.
void toggle_blackhole(ChildProcess& link, const char* expect) {
    ::kill(link.pid(), SIGUSR1);
    ASSERT_TRUE(link.wait_for_line(expect, 5s)) << link.stderr_text();
}

TEST(CloseUnderLoss, ThePeerLearnsCodeAndReasonAfterTheFirstCloseWasLost) {
    struct Case {
        const char* name;
        bool server_closes;
        bool other_sends;  // the side that did not close has data in flight meanwhile
    };
    const Case cases[] = {
        {"host closes, viewer silent", true, false},
        {"viewer closes, host silent", false, false},
        {"host closes, viewer sending", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the endpoints, so it is destroyed after them.
        Runtime rt(2);
        auto server = bind(rt, true);
        auto client = bind(rt, false);
        ChildProcess link({ORVIK_LINKEMU_BIN, "udp", "--listen", "127.0.0.1:0", "--forward",
                           "127.0.0.1:" + std::to_string(server->local_endpoints().at(0).port())},
                          ChildOptions{{}, "linkemu", true});
        // The link listens on port 0, so its real port is known only from this line, and dialling
        // has to wait for it.
        const auto listen = link.wait_for_line("listen ", 10s);
        ASSERT_TRUE(listen) << link.stderr_text();
        const auto port = static_cast<unsigned short>(std::stoi(listen->substr(listen->rfind(':') + 1)));

        // The server's node id paired with the link's port: the client expects the server's
        // identity but sends its packets to the link.
        transport::NodeAddr addr{
            server->node_id(), {}, {udp::endpoint(asio::ip::address_v4::loopback(), port)}};
        auto pair = run_on(
            rt,
            [](std::shared_ptr<transport::Endpoint> client, std::shared_ptr<transport::Endpoint> server,
               transport::NodeAddr addr) -> asio::awaitable<std::pair<Connection, Connection>> {
                // Connect and accept have to run together, since the handshake needs both ends;
                // `&&` resumes when both are done.
                auto [c, s] = co_await (client->connect(addr, kAlpn) && server->accept());
                if (!c || !s) throw std::runtime_error("no connection through orvik-linkemu");
                co_return std::pair{std::move(*c), std::move(*s)};
            }(client, server, addr));
        // `first` is the client's end, `second` the server's.
        Connection& closer = c.server_closes ? pair.second : pair.first;
        Connection& other = c.server_closes ? pair.first : pair.second;
        if (c.other_sends) asio::co_spawn(rt.executor(), keep_sending(other), asio::detached);

        // Must come before the close, or the first packet carrying it could get through.
        toggle_blackhole(link, "blackhole on");
        closer.close(7, "scope switched off");
        // The impairment itself, not a wait for an event: every packet of these 300 ms is lost.
        std::this_thread::sleep_for(300ms);
        toggle_blackhole(link, "blackhole off");

        // 5 s is well under the 15 s idle timeout, so an end seen here can't be the idle timer's
        // doing.
        auto closed = wait_closed(rt, other, 5s);
        ASSERT_TRUE(closed) << "the close never arrived";
        EXPECT_EQ(closed->by, CloseInfo::By::Peer) << transport::describe(*closed);
        EXPECT_EQ(closed->code, 7u);
        EXPECT_EQ(closed->reason, "scope switched off");
        link.terminate();
        link.wait(10s);
    }
}

}  // namespace
}  // namespace orvik::test
