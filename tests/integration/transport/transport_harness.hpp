/*
 * Sets up endpoints on loopback, runs a test coroutine against them and checks what they transfer.
 * Config helpers feed bind_or_die(), connected_pair() joins two endpoints, and run_async() drives
 * the whole on one thread and turns exceptions into test failures. For bulk data, send_pattern()
 * and drain() each feed a Hash, so a test can compare digests instead of keeping the payload.
 */
#pragma once
// Helpers for transport tests: endpoints on loopback, coroutine runner, deterministic data.

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/eventually.hpp"
#include "transport/endpoint.hpp"

namespace orvik::transport::test {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

inline const std::string kAlpn = "orvik-tunnel/1";

// Port 0 lets the system pick a free port, which port_of() reads back after binding. The default
// identity is generated anew on each call that omits it.
inline EndpointConfig server_config(Identity identity = Identity::generate(), unsigned short port = 0) {
    EndpointConfig c;
    c.identity = identity;
    c.alpns = {kAlpn};
    c.bind = udp::endpoint(asio::ip::address_v4::loopback(), port);
    c.accept_incoming = true;
    return c;
}

inline EndpointConfig client_config() {
    EndpointConfig c;
    c.alpns = {kAlpn};
    return c;
}

inline unsigned short port_of(const Endpoint& ep) {
    return ep.local_endpoints().at(0).port();
}

// Pairs the loopback address with the bound port, whatever address the endpoint itself reports.
inline NodeAddr addr_of(const Endpoint& ep) {
    return NodeAddr{ep.node_id(), {}, {udp::endpoint(asio::ip::address_v4::loopback(), port_of(ep))}};
}

inline std::shared_ptr<Endpoint> bind_or_die(asio::any_io_executor ex, EndpointConfig cfg) {
    auto ep = Endpoint::bind(ex, std::move(cfg));
    if (!ep) throw std::runtime_error("bind failed: " + ep.error().text());
    return *ep;
}

// ASSERT_* cannot leave a coroutine; these throw to run_async, which records the failure.
struct CoFail {
    // The operator takes and returns an rvalue, so text can be streamed onto the temporary before
    // it is thrown.
    std::string msg;
    template <class T>
    CoFail&& operator<<(const T& v) && {
        std::ostringstream out;
        out << v;
        msg += out.str();
        return std::move(*this);
    }
};
// The empty if branch with a trailing else lets the caller append << text to the throw expression,
// and keeps an else that follows the macro from binding to this if.
#define CO_ASSERT_TRUE(c)                                                               \
    if (c) {                                                                            \
    } else                                                                              \
        throw ::orvik::transport::test::CoFail {                                        \
            std::string(__FILE__ ":") + std::to_string(__LINE__) + ": expected " #c " " \
        }
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))

// Runs a test coroutine on its own io_context (one thread) and fails if it does not finish in time.
template <class Body>
void run_async(Body body, std::chrono::seconds limit = 60s) {
    // ctx is destroyed before the body parameter, so coroutines still suspended at the time limit
    // are torn down while the callable they came from is alive.
    asio::io_context ctx;
    bool finished = false;
    asio::co_spawn(
        ctx, [&]() -> awaitable<void> { co_await body(); },
        [&](std::exception_ptr e) {
            // Set on failure too, so a coroutine that threw is not also reported as timed out.
            finished = true;
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const CoFail& f) {
                    ADD_FAILURE() << f.msg;
                } catch (const std::exception& ex) {
                    ADD_FAILURE() << "test coroutine threw: " << ex.what();
                }
            }
            // Without the stop, detached coroutines or open endpoints could keep run_for() busy
            // until the limit.
            ctx.stop();
        });
    ctx.run_for(limit);
    EXPECT_TRUE(finished) << "test did not finish within " << limit.count() << " s";
}

using orvik::test::eventually_async;

inline awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(use_awaitable);
}

// The value of op, or nullopt when `d` passes first (op is then cancelled).
template <class T>
awaitable<std::optional<T>> within(std::chrono::milliseconds d, awaitable<T> op) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    // The || operator waits for the first success and cancels the other side. An op that throws
    // does not count as one, so the timer then runs out and the result is nullopt.
    auto r = co_await (std::move(op) || t.async_wait(use_awaitable));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

// The span only views the string, which has to outlive it.
inline std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Deterministic pseudo-random bytes, cheap enough for hundreds of megabytes.
class Pattern {
public:
    // The + 1 gives seed 0 a starting state of 1; xorshift started from zero would yield nothing
    // but zeros.
    explicit Pattern(std::uint64_t seed) : x_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    // Each step yields 8 bytes and a short last block drops the rest: n = 10 takes two steps,
    // copies 8 and 2 bytes and discards 6. Splitting a fill therefore gives the same bytes only if
    // every part but the last is a multiple of 8.
    void fill(std::uint8_t* out, std::size_t n) {
        for (std::size_t i = 0; i < n; i += 8) {
            x_ ^= x_ << 13, x_ ^= x_ >> 7, x_ ^= x_ << 17;
            const std::size_t k = std::min<std::size_t>(8, n - i);
            std::memcpy(out + i, &x_, k);
        }
    }

private:
    std::uint64_t x_;
};

class Hash {
public:
    Hash() { crypto_generichash_init(&st_, nullptr, 0, 32); }
    void update(const std::uint8_t* p, std::size_t n) { crypto_generichash_update(&st_, p, n); }
    // Finalizing ends the hash state, so call this once, after the last update. The 32 bytes match
    // the length given at init.
    std::array<std::uint8_t, 32> done() {
        std::array<std::uint8_t, 32> out{};
        crypto_generichash_final(&st_, out.data(), out.size());
        return out;
    }

private:
    crypto_generichash_state st_{};
};

// Writes `total` pattern bytes in chunks, hashing what it sent.
inline awaitable<Status> send_pattern(SendStream& s, std::uint64_t seed, std::size_t total, Hash& hash,
                                      std::size_t chunk = 64 * 1024) {
    Pattern p(seed);
    std::vector<std::uint8_t> buf(chunk);
    // With the default chunk, 150000 bytes go out as 65536, 65536 and 18928. A total of 0 skips
    // the loop and just finishes the stream. chunk must not be 0, or done would never advance.
    for (std::size_t done = 0; done < total;) {
        const std::size_t n = std::min(chunk, total - done);
        p.fill(buf.data(), n);
        // Hashed before the write, so after a failed write the digest may cover bytes that were
        // not sent.
        hash.update(buf.data(), n);
        if (auto w = co_await s.write_all({buf.data(), n}); !w) co_return w;
        done += n;
    }
    co_return co_await s.finish();
}

// Reads to the end of the stream, hashing; the byte count or an error.
inline awaitable<Result<std::size_t>> drain(RecvStream& r, Hash& hash) {
    std::vector<std::uint8_t> buf(64 * 1024);
    std::size_t total = 0;
    for (;;) {
        auto n = co_await r.read_some(buf);
        if (!n) co_return std::move(n).error();
        // A read of zero bytes marks the end of the stream, the only way to a successful result.
        if (*n == 0) co_return total;
        hash.update(buf.data(), *n);
        total += *n;
    }
}

// Echoes every stream of a connection until its FIN, then finishes.
inline awaitable<void> echo_stream(BiStream s) {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        auto n = co_await s.recv.read_some(buf);
        // A read error leaves the loop just like a FIN, so the send side is finished in both
        // cases; a failed write returns without finishing.
        if (!n || *n == 0) break;
        if (!co_await s.send.write_all({buf.data(), *n})) co_return;
    }
    co_await s.send.finish();
}

inline awaitable<void> serve_echo(Connection conn) {
    for (;;) {
        auto s = co_await conn.accept_bi();
        if (!s) co_return;
        // Each stream gets its own detached coroutine, so a slow one doesn't hold up the next
        // accept. The stream is moved in because the loop variable is gone by the next round.
        asio::co_spawn(co_await asio::this_coro::executor, echo_stream(std::move(*s)), asio::detached);
    }
}

// Members are destroyed in reverse order, so the connection handles go before the endpoints.
struct Pair {
    std::shared_ptr<Endpoint> server, client;
    Connection server_conn, client_conn;
};

// A server and a client endpoint on loopback with one connection between them.
inline awaitable<Pair> connected_pair(EndpointConfig scfg = server_config(),
                                      EndpointConfig ccfg = client_config()) {
    auto ex = co_await asio::this_coro::executor;
    Pair p;
    p.server = bind_or_die(ex, std::move(scfg));
    p.client = bind_or_die(ex, std::move(ccfg));
    // Connect and accept run side by side, and both must return before the checks below. An error
    // result is not an exception, so a failed connect does not cancel the accept.
    auto [c, s] = co_await (p.client->connect(addr_of(*p.server), kAlpn) && p.server->accept());
    if (!c) throw std::runtime_error("connect failed: " + c.error().text());
    if (!s) throw std::runtime_error("accept failed: " + s.error().text());
    p.client_conn = *c;
    p.server_conn = *s;
    co_return p;
}

}  // namespace orvik::transport::test
