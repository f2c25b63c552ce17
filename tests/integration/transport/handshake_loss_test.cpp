// A handshake that lost some of its first flights: two transport endpoints of this process talk
// through orvik-linkemu (UDP), which drops packets at random while the connection is made and then carries
// everything. Once the line is clean, a small transfer must take a moment, not the many seconds a
// retransmission timer inflated by the lossy start (or a round-trip estimate of seconds) would need.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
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
using transport::Connection;
using udp = asio::ip::udp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
const std::string kAlpn = "orvik-tunnel/1";
constexpr std::size_t kTransferBytes = 16 * 1024;
// Far beyond what a clean loopback line needs, and well inside the 15 s idle timeout the crawl
// used to run into.
constexpr auto kTransferBound = 5s;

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

// Connects within `limit`; nullopt when no connection came up.
asio::awaitable<std::optional<std::pair<Connection, Connection>>> connect_pair(
    std::shared_ptr<transport::Endpoint> client, std::shared_ptr<transport::Endpoint> server,
    transport::NodeAddr addr, std::chrono::seconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await ((client->connect(addr, kAlpn) && server->accept()) || timer.async_wait(kNoThrow));
    if (first.index() == 1) co_return std::nullopt;
    auto [c, s] = std::get<0>(std::move(first));
    if (!c || !s) co_return std::nullopt;
    co_return std::pair{std::move(*c), std::move(*s)};
}

// Sends kTransferBytes from one side, reads them all on the other; how long that took, or nullopt
// when it did not finish within `limit`.
asio::awaitable<std::optional<std::chrono::milliseconds>> timed_transfer(Connection sender,
                                                                         Connection receiver,
                                                                         std::chrono::seconds limit) {
    auto transfer = [](Connection sender, Connection receiver) -> asio::awaitable<bool> {
        auto out = co_await sender.open_bi();
        if (!out) co_return false;
        const std::vector<std::uint8_t> data(kTransferBytes, 0x5a);
        if (!co_await out->send.write_all(data)) co_return false;
        auto in = co_await receiver.accept_bi();
        if (!in) co_return false;
        std::vector<std::uint8_t> got(kTransferBytes);
        if (!co_await in->recv.read_exact(got)) co_return false;
        co_return got == data;
    };
    const auto t0 = std::chrono::steady_clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (transfer(std::move(sender), std::move(receiver)) || timer.async_wait(kNoThrow));
    if (first.index() == 1 || !std::get<0>(first)) co_return std::nullopt;
    co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

TEST(HandshakeLoss, ASmallTransferIsQuickOnceTheLineIsClean) {
    // Seeds pick which packets of the handshake the loss (40 %, in runs of two on average) hits; each
    // case is one lossy start.
    const char* seeds[] = {"1", "2", "3", "5", "8", "13"};
    for (const char* seed : seeds) {
        SCOPED_TRACE(std::string("seed ") + seed);
        Runtime rt(2);
        auto server = bind(rt, true);
        auto client = bind(rt, false);
        ChildProcess link({ORVIK_LINKEMU_BIN, "udp", "--listen", "127.0.0.1:0", "--forward",
                           "127.0.0.1:" + std::to_string(server->local_endpoints().at(0).port()), "--link",
                           "loss=40%,burst=2", "--loss-for-ms", "1500", "--seed", seed},
                          ChildOptions{{}, "linkemu", true});
        const auto listen = link.wait_for_line("listen ", 10s);
        ASSERT_TRUE(listen) << link.stderr_text();
        const auto port = static_cast<unsigned short>(std::stoi(listen->substr(listen->rfind(':') + 1)));
        transport::NodeAddr addr{
            server->node_id(), {}, {udp::endpoint(asio::ip::address_v4::loopback(), port)}};

        // The connect itself may take several attempts under this loss; it has its own long bound.
        const auto t0 = std::chrono::steady_clock::now();
        auto pair = run_on(rt, connect_pair(client, server, addr, 30s));
        ASSERT_TRUE(pair) << "no connection through orvik-linkemu";
        std::printf("seed %s: connected after %lld ms\n", seed,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - t0)
                                               .count()));
        ASSERT_TRUE(link.wait_for_line("loss over", 30s)) << link.stderr_text();

        // Both directions: each side's timers may carry the start's damage.
        const auto up = run_on(rt, timed_transfer(pair->first, pair->second, kTransferBound));
        EXPECT_TRUE(up) << "client to server took longer than " << kTransferBound.count() << " s";
        const auto down = run_on(rt, timed_transfer(pair->second, pair->first, kTransferBound));
        EXPECT_TRUE(down) << "server to client took longer than " << kTransferBound.count() << " s";
        std::printf("seed %s: 16 KiB up in %lld ms, down in %lld ms\n", seed,
                    static_cast<long long>(up ? up->count() : -1),
                    static_cast<long long>(down ? down->count() : -1));
        pair->first.close(0, "done");
        link.terminate();
        link.wait(10s);
    }
}

}  // namespace
}  // namespace orvik::test
