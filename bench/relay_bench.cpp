// The relay path against the direct path on 127.0.0.1, measured in the same run: one-stream
// throughput, 1-byte round trips and connect-to-first-byte over our transport, then orvik-relay's
// forwarding rate with many RelayClient pairs against one pair.
//
//   relay_bench [--mib N] [--runs N] [--pairs N] [--seconds S] [--transfers-only]
//               [--only relay|direct]
//
// `--transfers-only` stops after the throughput table; `--only` also skips the other path's
// transfers, for profiling one path (perf record -a), not for figures. Under the table come each
// connection's counters after its transfers (congestion window, RTT, packets both ways).
//
// orvik-relay runs as a child on a port it picks itself. The relay path is kept on the relay by
// offering no direct candidates from either side and dialling the relay URL alone.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime.hpp"
#include "support/async_run.hpp"
#include "support/connection_text.hpp"
#include "support/process_usage.hpp"
#include "support/relay_process.hpp"
#include "support/stats.hpp"
#include "transport/endpoint.hpp"
#include "transport/relay/relay_client.hpp"

#ifndef ORVIK_RELAY_BIN
#error "ORVIK_RELAY_BIN must name the orvik-relay executable"
#endif

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using namespace orvik::transport;
using orvik::Error;
using orvik::Result;
using orvik::Status;
using orvik::bench::Clock;
using orvik::bench::counter_delta;
using orvik::bench::cpu_self;
using orvik::bench::median;
using orvik::bench::path_text;
using orvik::bench::percentile;
using orvik::bench::seconds_since;
using relay::RelayClient;

constexpr const char* kAlpn = "orvik-bench/1";
// Used for the sender's writes and for the sink's reads, so a 512 MiB transfer is 2048 writes of
// this size.
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::uint8_t kSinkMode = 'S';  // first byte of a stream: read to the end, answer the count
constexpr std::uint8_t kEchoMode = 'E';  // first byte of a stream: echo everything
constexpr int kRoundTrips = 1000;
// Trips run before the recorded ones on the same stream: asking for 1000 round trips sends 1020
// and keeps the last 1000.
constexpr int kWarmupTrips = 20;
constexpr int kConnects = 20;
constexpr std::size_t kDatagram = 1200;
// Bounds one connect. Callers that do more than connect run under twice this, so a connect that
// hangs is ended by its own limit and still goes through its own clean-up and error text.
constexpr std::chrono::milliseconds kConnectLimit{10'000};
constexpr std::chrono::seconds kTransferLimit{120};

// Runs a coroutine on the runtime and waits for it; each one bounds its own time.
template <class T>
T run_on(orvik::Runtime& rt, awaitable<T> op) {
    // Blocks the calling thread until the coroutine is done, so it is for the main thread, not for
    // code already running on the runtime. The 600 s is a backstop above the limits the callers
    // set with within().
    return orvik::test::run_on(rt, std::move(op), std::chrono::seconds(600));
}

template <class T>
awaitable<std::optional<T>> within(std::chrono::milliseconds d, awaitable<T> op) {
    // The `||` races the operation against the timer, cancels the loser and waits for it to finish
    // before returning. An operation that ignores cancellation would therefore hold this up past
    // `d`. Index 0 is the operation finishing first; otherwise the answer is an empty optional,
    // which callers must keep apart from an error carried inside T.
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    auto r = co_await (std::move(op) || t.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

std::span<const std::uint8_t> one_byte(const std::uint8_t& b) {
    // The span refers to the caller's byte, which must live until the awaited write is over.
    // Callers pass named locals for that reason.
    return {&b, 1};
}

// --- the far side: echo and sink streams ---------------------------------------------------------

// Server coroutines still running; shutdown waits for them before the runtime goes.
std::atomic<int> g_serving{0};
struct Serving {
    // Lives in the coroutine's frame, so the count falls on every way out: co_return, an
    // exception, or the frame being destroyed. It rises when the body first runs, not at co_spawn.
    // A copy would decrement without having incremented, hence the deleted copy operations.
    Serving() { ++g_serving; }
    ~Serving() { --g_serving; }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
};

awaitable<void> serve_stream(BiStream s) {
    Serving live;
    std::array<std::uint8_t, 1> mode{};
    // The mode byte is taken off before the loop, so neither the echo nor the sink's count
    // includes it.
    if (!co_await s.recv.read_exact(mode)) co_return;
    std::vector<std::uint8_t> buf(kChunk);
    std::uint64_t got = 0;
    for (;;) {
        auto n = co_await s.recv.read_some(buf);
        if (!n) co_return;
        // A read of zero bytes is the peer's finish(); a failed read ends the coroutine above
        // without an answer.
        if (*n == 0) break;
        got += *n;
        if (mode[0] == kEchoMode) {
            // Writing the piece back before reading the next one keeps the byte order and holds at
            // most one buffer, however fast the peer sends.
            if (!co_await s.send.write_all({buf.data(), *n})) co_return;
        }
    }
    // The count goes out as 8 bytes, most significant first: for 512 MiB (0x20000000) the fifth
    // byte is 0x20 and the rest are 0. timed_transfer puts it together again in the same order, so
    // the two must change together.
    if (mode[0] == kSinkMode) {
        std::array<std::uint8_t, 8> count{};
        for (int i = 0; i < 8; ++i)
            count[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(got >> (56 - 8 * i));
        if (!co_await s.send.write_all(count)) co_return;
    }
    (void)co_await s.send.finish();
}

awaitable<void> serve_connection(Connection c) {
    Serving live;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        // Fails once the connection is closed, which is how this loop ends. Each stream gets a
        // coroutine of its own, so a long transfer does not keep a later stream from being
        // accepted.
        auto s = co_await c.accept_bi();
        if (!s) co_return;
        asio::co_spawn(ex, serve_stream(std::move(*s)), asio::detached);
    }
}

awaitable<void> serve_endpoint(std::shared_ptr<Endpoint> ep) {
    // The coroutine owns a share of the endpoint, so the endpoint outlives its accept loop even
    // after Path::close() has dropped the other pointers. close() makes accept() fail, and that
    // ends the loop.
    Serving live;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto c = co_await ep->accept();
        if (!c) co_return;
        asio::co_spawn(ex, serve_connection(std::move(*c)), asio::detached);
    }
}

// --- the two paths -------------------------------------------------------------------------------

EndpointConfig loopback_config() {
    EndpointConfig cfg;
    cfg.alpns = {kAlpn};
    // Port 0 lets the system pick a free port; set_up reads the server's choice back from
    // local_endpoints().
    cfg.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    return cfg;
}

// No direct candidates from this side, so a connection through a relay stays there.
void relay_only(EndpointConfig& cfg) {
    cfg.candidate_addresses = std::vector<asio::ip::address>{};
    cfg.offer_observed_address = false;
}

struct Path {
    std::string name;
    // Set by main before set_up, which refuses a connection of another kind. first_byte checks its
    // fresh connections against it too.
    PathInfo::Kind expected = PathInfo::Kind::None;
    std::shared_ptr<Endpoint> server, client;
    // One long-lived connection shared by the transfers and the round trips of this path, so later
    // runs start with the congestion window and RTT the earlier ones left.
    Connection conn;
    // Kept, with client_config, so that first_byte can dial the same server again from new client
    // endpoints.
    NodeAddr dial;
    EndpointConfig client_config;
    double first_connect_secs = 0;
    std::string path_before;
    std::string problem;  // set when the path cannot be measured

    // Nothing clears `problem` once it is set, so a path that fails one step is skipped by the
    // measurements after it while the other path goes on.
    bool usable() const { return problem.empty(); }
    void close() {
        // The connection goes before the endpoints that carry it, and the client before the
        // server. The checks make this work on a path whose set_up stopped early and on a second
        // call.
        if (conn) conn.close(0, "done");
        conn = Connection();
        if (client) client->close();
        if (server) server->close();
        client.reset();
        server.reset();
    }
};

awaitable<Result<Connection>> connect_within(Endpoint& ep, NodeAddr addr) {
    // `ep` is held by reference across the wait, so the caller must keep the endpoint alive until
    // this returns. Running out of time becomes an Error here, so callers see one kind of failure.
    auto c = co_await within(kConnectLimit, ep.connect(std::move(addr), kAlpn));
    if (!c) co_return Error("no connection within " + std::to_string(kConnectLimit.count() / 1000) + " s");
    co_return std::move(*c);
}

// Each end on a thread of its own, as in the product: the viewer's network thread and orvik-host's
// one thread. Sharing two workers, both ends and their relay clients handed every frame across.
struct Sides {
    asio::any_io_executor client, server;
};

awaitable<Status> set_up(Path& p, std::string relay_url, Sides sides) {
    // An empty URL selects the direct path.
    const bool via_relay = !relay_url.empty();
    EndpointConfig scfg = loopback_config();
    scfg.accept_incoming = true;
    p.client_config = loopback_config();
    if (via_relay) {
        scfg.relay_urls = {relay_url};
        relay_only(scfg);
        // Both sides need this: candidates from either one could give the connection a direct path
        // to move to.
        relay_only(p.client_config);
    }
    auto server = Endpoint::bind(sides.server, scfg);
    if (!server) co_return server.error().context("server endpoint");
    auto client = Endpoint::bind(sides.client, p.client_config);
    if (!client) co_return client.error().context("client endpoint");
    p.server = *server;
    p.client = *client;
    // The accept loop has to be running before the connect below, or nothing would take the
    // connection and open it to streams. It runs on the server's own executor, not on the one
    // running set_up.
    asio::co_spawn(p.server->executor(), serve_endpoint(p.server), asio::detached);

    p.dial.id = p.server->node_id();
    if (via_relay) {
        p.dial.relay_urls = {relay_url};
    } else {
        // A loopback bind is dialled at its first local address; at() throws if there is none,
        // rather than dialling an empty address.
        p.dial.direct = {p.server->local_endpoints().at(0)};
    }
    // Started after both binds, so the figure is the connect alone.
    const auto t0 = Clock::now();
    auto c = co_await connect_within(*p.client, p.dial);
    if (!c) co_return std::move(c).error().context("connect");
    p.first_connect_secs = seconds_since(t0);
    p.conn = *c;
    const PathInfo now = p.conn.current_path();
    p.path_before = path_text(now);
    // A connection that came up another way is reported as unusable, so its figures cannot land in
    // the wrong column.
    if (now.kind != p.expected) co_return Error("connection took the " + p.path_before + " path");
    co_return orvik::ok_status();
}

// Seconds from opening a stream to the far side's count of `total` bytes sent on it.
awaitable<Result<double>> timed_transfer(Connection conn, std::uint64_t total) {
    // The clock covers opening the stream, every write, the finish and the wait for the count.
    // Stopping after the last write would time how fast the send buffers take data, not delivery.
    const auto t0 = Clock::now();
    auto s = co_await conn.open_bi();
    if (!s) co_return std::move(s).error();
    const std::uint8_t mode = kSinkMode;
    if (auto w = co_await s->send.write_all(one_byte(mode)); !w) co_return std::move(w).error();
    std::vector<std::uint8_t> buf(kChunk, 'x');
    for (std::uint64_t sent = 0; sent < total;) {
        // main passes whole MiB, so each piece is a full 256 KiB; the min matters for a total that
        // is not a multiple of the chunk.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - sent));
        if (auto w = co_await s->send.write_all({buf.data(), n}); !w) co_return std::move(w).error();
        sent += n;
    }
    // The sink answers only when it has seen the end of the stream. Reading the count before
    // finishing would leave both ends waiting for each other.
    if (auto f = co_await s->send.finish(); !f) co_return std::move(f).error();
    std::array<std::uint8_t, 8> count{};
    if (auto r = co_await s->recv.read_exact(count); !r) co_return std::move(r).error();
    std::uint64_t got = 0;
    for (auto b : count) got = (got << 8) | b;
    // Data lost or duplicated on the way turns the run into an error instead of a throughput
    // figure.
    if (got != total) co_return Error("far side counted " + std::to_string(got) + " bytes");
    co_return seconds_since(t0);
}

template <class T>
awaitable<std::optional<T>> as_optional(awaitable<T> op) {
    // co_spawn hands over its result beside an exception_ptr and needs a default-constructed value
    // to pass when the coroutine throws. An optional provides one whether or not T has a default
    // constructor.
    co_return co_await std::move(op);
}

// The writer runs beside its endpoint, as the proxy's copy loops do.
awaitable<Result<double>> transfer_beside(Path& p, std::uint64_t total) {
    // Moves the transfer onto the client endpoint's thread while the caller waits on the shared
    // runtime; otherwise each write would cross threads.
    auto r = co_await asio::co_spawn(p.client->executor(), as_optional(timed_transfer(p.conn, total)),
                                     asio::use_awaitable);
    // The optional is filled here: as_optional returns a value or throws, and co_await has
    // rethrown by now.
    co_return std::move(*r);
}

// Microseconds per 1-byte write and its echo, over one open stream.
awaitable<Result<std::vector<double>>> round_trips(Connection conn, int count) {
    // One byte is in flight at a time, so each sample is pure latency with no queueing behind
    // other data. A failure on any trip gives up the samples gathered so far and returns the
    // error.
    auto s = co_await conn.open_bi();
    if (!s) co_return std::move(s).error();
    const std::uint8_t mode = kEchoMode;
    if (auto w = co_await s->send.write_all(one_byte(mode)); !w) co_return std::move(w).error();
    std::vector<double> us;
    const std::uint8_t out = 'x';
    std::array<std::uint8_t, 1> in{};
    for (int i = 0; i < kWarmupTrips + count; ++i) {
        const auto t0 = Clock::now();
        if (auto w = co_await s->send.write_all(one_byte(out)); !w) co_return std::move(w).error();
        if (auto r = co_await s->recv.read_exact(in); !r) co_return std::move(r).error();
        // Trips 0 to 19 are left out, as they may still carry the cost of opening the stream and
        // starting the far side's coroutine.
        if (i >= kWarmupTrips) us.push_back(seconds_since(t0) * 1e6);
    }
    // Ends the far side's echo loop, so its serve_stream returns instead of staying counted in
    // g_serving until the connection closes.
    if (auto f = co_await s->send.finish(); !f) co_return std::move(f).error();
    co_return us;
}

// Milliseconds from connect() on a fresh endpoint to the first echoed byte on a new stream.
awaitable<Result<double>> first_byte(EndpointConfig cfg, NodeAddr dial, PathInfo::Kind expected) {
    // The client endpoint runs on the executor of whoever awaits this, not on the client thread
    // that Path's endpoint uses.
    auto ex = co_await asio::this_coro::executor;
    auto ep = Endpoint::bind(ex, cfg);
    if (!ep) co_return std::move(ep).error();
    // Binding is left out; the time runs from connect() on.
    const auto t0 = Clock::now();
    auto c = co_await connect_within(**ep, dial);
    if (!c) {
        (*ep)->close();
        co_return std::move(c).error();
    }
    auto s = co_await c->open_bi();
    // The mode byte and the first payload byte go in one write, so the echo comes back without a
    // second trip.
    const std::array<std::uint8_t, 2> hello{kEchoMode, 'x'};
    std::array<std::uint8_t, 1> in{};
    // Collected instead of returned at once, so that the connection and the endpoint are closed in
    // one place on success and failure alike.
    std::optional<Error> failed;
    if (!s) {
        failed = s.error();
    } else if (auto w = co_await s->send.write_all(hello); !w) {
        failed = w.error();
    } else if (auto r = co_await s->recv.read_exact(in); !r) {
        failed = r.error();
    }
    const double ms = seconds_since(t0) * 1e3;
    // Looked at after the echo: a relay connection that has moved to a direct path by then counts
    // as failed, not as a relay sample.
    if (!failed && c->current_path().kind != expected) {
        failed = Error("connection took the " + path_text(c->current_path()) + " path");
    }
    c->close(0, "done");
    (*ep)->close();
    if (failed) co_return *failed;
    co_return ms;
}

// Milliseconds from a connect through the relay to the connection's move onto the direct path,
// with both sides offering loopback.
awaitable<Result<double>> move_to_direct(std::string relay_url) {
    auto ex = co_await asio::this_coro::executor;
    EndpointConfig scfg = loopback_config(), ccfg = loopback_config();
    scfg.accept_incoming = true;
    scfg.relay_urls = {relay_url};
    for (EndpointConfig* c : {&scfg, &ccfg}) {
        // Both sides name loopback as their one candidate, so there is a direct path to find. The
        // dial address below carries just the relay URL, so the first contact has to go through
        // the relay.
        c->candidate_addresses = std::vector{asio::ip::address(asio::ip::address_v4::loopback())};
        c->offer_observed_address = false;
    }
    auto server = Endpoint::bind(ex, scfg);
    if (!server) co_return std::move(server).error();
    auto client = Endpoint::bind(ex, ccfg);
    if (!client) co_return std::move(client).error();
    asio::co_spawn(ex, serve_endpoint(*server), asio::detached);
    NodeAddr dial;
    dial.id = (*server)->node_id();
    dial.relay_urls = {relay_url};
    auto c = co_await connect_within(**client, dial);
    std::optional<Error> failed;
    double ms = 0;
    if (!c) {
        failed = c.error();
    } else {
        // Taken after the connect has returned, so the connect itself is not in the figure. If the
        // path is already direct by then, the loop does not run and the result is close to 0 ms.
        const auto t0 = Clock::now();
        asio::steady_timer tick(ex);
        while (c->current_path().kind != PathInfo::Kind::Direct &&
               Clock::now() - t0 < std::chrono::seconds(10)) {
            // The path is polled, so the figure is good to about a millisecond.
            tick.expires_after(std::chrono::milliseconds(1));
            co_await tick.async_wait(asio::use_awaitable);
        }
        ms = seconds_since(t0) * 1e3;
        // The path is asked again rather than the clock, since the move may have happened on the
        // very last poll.
        if (c->current_path().kind != PathInfo::Kind::Direct) failed = Error("still on the relay after 10 s");
        c->close(0, "done");
    }
    (*client)->close();
    (*server)->close();
    if (failed) co_return *failed;
    co_return ms;
}

// --- RelayClient on its own ------------------------------------------------------------------------

Result<std::shared_ptr<RelayClient>> relay_client(orvik::Runtime& rt, const std::string& url,
                                                  const Identity& id, RelayClient::DatagramHandler handler) {
    relay::RelayClientConfig cfg;
    cfg.url = url;
    cfg.node_id = id.node_id();
    // Captures the identity by value: signing happens later on the runtime, when a caller's
    // temporary, as in relay_joins, is gone.
    cfg.sign = [id](std::span<const std::uint8_t> m) { return id.sign(m); };
    auto c = RelayClient::create(rt.executor(), std::move(cfg));
    if (!c) return std::move(c).error();
    (*c)->on_datagram(std::move(handler));
    // Handed back not yet started. The handler is in place before the caller calls start(), so no
    // datagram can come in ahead of it.
    return c;
}

awaitable<bool> wait_connected(std::shared_ptr<RelayClient> c, std::chrono::milliseconds limit) {
    // The shared_ptr parameter lives in this coroutine's frame and keeps the client alive for the
    // wait. Both a timeout and a refused join come back as false.
    auto r = co_await within(limit, c->wait_connected());
    co_return r && r->ok();
}

// Milliseconds from start() to an authenticated relay connection, one fresh node each time.
std::vector<double> relay_joins(orvik::Runtime& rt, const std::string& url, int count) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        auto c =
            relay_client(rt, url, Identity::generate(), [](const NodeId&, std::span<const std::uint8_t>) {});
        // Joins that fail leave no sample, so the length of the result is the number that worked;
        // main prints it beside the number tried.
        if (!c) continue;
        const auto t0 = Clock::now();
        (*c)->start();
        if (run_on(rt, wait_connected(*c, kConnectLimit))) ms.push_back(seconds_since(t0) * 1e3);
        (*c)->close();
    }
    return ms;
}

// Microseconds for a 1-byte datagram to go A -> relay -> B and B's echo to come back.
std::vector<double> relay_echo(orvik::Runtime& rt, const std::string& url, int count) {
    std::mutex mutex;
    std::condition_variable arrived;
    std::uint64_t echoes = 0;
    const Identity a_id = Identity::generate(), b_id = Identity::generate();
    // Runs on a runtime thread while the loop below runs on the caller's, so `echoes` is touched
    // under the mutex alone.
    auto a = relay_client(rt, url, a_id, [&](const NodeId&, std::span<const std::uint8_t>) {
        std::lock_guard lock(mutex);
        ++echoes;
        arrived.notify_all();
    });
    // B's handler needs B itself, which does not exist until relay_client returns. The slot is
    // filled before start(), and being weak it does not make the client own itself through its own
    // handler.
    std::weak_ptr<RelayClient> b_slot;
    auto b = relay_client(rt, url, b_id, [&b_slot](const NodeId& from, std::span<const std::uint8_t> p) {
        if (auto self = b_slot.lock()) self->send(from, p);
    });
    std::vector<double> us;
    if (!a || !b) return us;
    b_slot = *b;
    (*a)->start();
    (*b)->start();
    if (run_on(rt, wait_connected(*a, kConnectLimit)) && run_on(rt, wait_connected(*b, kConnectLimit))) {
        const std::uint8_t out = 'x';
        for (int i = 0; i < kWarmupTrips + count; ++i) {
            std::unique_lock lock(mutex);
            // The target is read before sending, since the echo may arrive before this thread gets
            // to the wait. With 40 echoes seen it waits for 41. The lock is released for the send,
            // so the handler can count meanwhile.
            const auto want = echoes + 1;
            lock.unlock();
            const auto t0 = Clock::now();
            (*a)->send(b_id.node_id(), one_byte(out));
            lock.lock();
            // The predicate is tested before sleeping, so an echo that is already in returns at
            // once. After 2 s the trip is given up without a sample and shows up as a lower
            // answered count.
            if (!arrived.wait_for(lock, 2s, [&] { return echoes >= want; })) continue;  // lost
            if (i >= kWarmupTrips) us.push_back(seconds_since(t0) * 1e6);
        }
    }
    (*a)->close();
    (*b)->close();
    b_slot.reset();
    std::this_thread::sleep_for(50ms);  // the handlers above refer to this frame
    return us;
}

// --- forwarding with many pairs ----------------------------------------------------------------------

struct Peer {
    Identity id = Identity::generate();
    std::shared_ptr<RelayClient> client;
    // Raised by the client's handler on the runtime threads and read by forward() while they still
    // run, hence atomic.
    std::atomic<std::uint64_t> received{0};
    std::uint64_t queued = 0;   // accepted by send(); touched by its pump only
    // Counts pump rounds that ended on a full queue, not datagrams, and rises by at most one per
    // round.
    std::uint64_t refused = 0;  // send() found the client's queue full
};

// Sends to `dst` until `until`, refilling the client's queue whenever it has room. The pause after a
// full queue adapts so the queue neither runs dry nor gets polled in a tight loop.
awaitable<void> pump(Peer* p, NodeId dst, Clock::time_point until, std::atomic<int>* running) {
    // `p` and `running` are raw pointers into forward()'s frame, which waits for `running` to
    // reach 0 before it lets go of either.
    auto ex = co_await asio::this_coro::executor;
    const std::vector<std::uint8_t> payload(kDatagram, 0x5a);
    asio::steady_timer timer(ex);
    std::chrono::microseconds pause{1'000};
    while (Clock::now() < until) {
        std::size_t n = 0;
        while (n < relay::kQueueFrames && p->client->send(dst, payload)) ++n;
        p->queued += n;
        // A whole queue's worth was accepted, so the client is keeping up and no pause is due. The
        // post gives the thread to the other pumps and the clients; without it this loop could
        // hold one of the runtime's threads to itself.
        if (n == relay::kQueueFrames) {
            co_await asio::post(ex, asio::use_awaitable);
            continue;
        }
        ++p->refused;
        // No room at all means the pause was too short, so it doubles: 1, 2, 4, then at most 8 ms.
        // Room for over half the queue means it was too long, so it halves: 1 ms, 500 us, then at
        // least 250 us. Anything between leaves it alone.
        if (n == 0) {
            pause = std::min<std::chrono::microseconds>(pause * 2, 8ms);
        } else if (n > relay::kQueueFrames / 2) {
            pause = std::max<std::chrono::microseconds>(pause / 2, 250us);
        }
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
    }
    // The last thing the pump does. Once forward() has seen 0 it may read the plain counters
    // `queued` and `refused`, as no pump writes them any more.
    --*running;
}

struct Forwarding {
    int pairs = 0;
    double secs = 0;
    // `in_window` is what had arrived when sending ended and gives the rate; `received` also has
    // the backlog that came in afterwards and gives the loss.
    std::uint64_t queued = 0, refused = 0, written = 0, in_window = 0, received = 0;
    std::uint64_t client_dropped = 0, reconnects = 0;
    // -1 when the relay's metrics lack the counter, which sets it apart from a true 0.
    long long relay_dropped = 0, relay_unroutable = 0;
    double slowest = 0, fastest = 0;  // datagrams/s of one direction of one pair
    // CPU seconds per second of the window: 1.5 is one and a half cores busy and prints as 150%.
    double relay_cpu = 0, self_cpu = 0;
    double drain_secs = 0;   // from the end of sending to the last arrival
    bool drain_cut = false;  // stopped waiting with datagrams unaccounted for
    // When set, the other figures are not filled in and the caller must not print them.
    std::string problem;
};

Forwarding forward(orvik::Runtime& rt, const orvik::bench::RelayProcess& relay, int pairs, double seconds) {
    Forwarding f;
    f.pairs = pairs;
    // Held by pointer because the handlers and pumps keep the address of their Peer, which must
    // not move as the vector grows; the atomic also makes Peer immovable.
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 2 * pairs; ++i) {
        auto p = std::make_unique<Peer>();
        auto c = relay_client(rt, relay.url(), p->id,
                              [peer = p.get()](const NodeId&, std::span<const std::uint8_t>) {
                                  // Relaxed is enough, as the number stands alone and nothing else
                                  // is published through it.
                                  peer->received.fetch_add(1, std::memory_order_relaxed);
                              });
        if (!c) {
            f.problem = c.error().text();
            return f;
        }
        p->client = *c;
        peers.push_back(std::move(p));
    }
    // Needed on each way out once the clients have started: the handlers point into `peers`, which
    // is freed on return.
    auto close_all = [&] {
        for (auto& p : peers) p->client->close();
        std::this_thread::sleep_for(200ms);  // let their coroutines wind down
    };
    for (auto& p : peers) p->client->start();
    const auto join_deadline = Clock::now() + 20s;
    // Sending starts when all have joined. A datagram for a node the relay does not know yet would
    // be lost and spoil the figures.
    while (!std::all_of(peers.begin(), peers.end(), [](auto& p) { return p->client->is_connected(); })) {
        if (Clock::now() > join_deadline) {
            f.problem = "not every client joined the relay";
            close_all();
            return f;
        }
        std::this_thread::sleep_for(20ms);
    }

    // Baselines are taken after the joins, so their handshakes and CPU time are not charged to the
    // forwarding.
    const auto m0 = relay.metrics();
    const double relay_cpu0 = relay.cpu(), self_cpu0 = cpu_self();
    // Set to the full number before the first spawn, so it cannot touch 0 while pumps are still
    // being started.
    std::atomic<int> running{2 * pairs};
    const auto t0 = Clock::now();
    const auto until =
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < 2 * pairs; ++i) {
        // Flipping the lowest bit pairs the peers up: 0 with 1, 2 with 3, and with 100 pairs 198
        // with 199. Each peer sends to its partner and receives from it, so both directions are
        // loaded.
        const auto& other = peers[static_cast<std::size_t>(i ^ 1)];
        asio::co_spawn(rt.executor(),
                       pump(peers[static_cast<std::size_t>(i)].get(), other->id.node_id(), until, &running),
                       asio::detached);
    }
    std::this_thread::sleep_until(until);
    // Copied straight after the window ends, before the backlog is waited for; counting the
    // backlog too would overstate the rate.
    std::vector<std::uint64_t> at_end;
    for (auto& p : peers) at_end.push_back(p->received.load());
    // The time that really passed, as sleep_until may wake late.
    f.secs = seconds_since(t0);
    f.relay_cpu = (relay.cpu() - relay_cpu0) / f.secs;
    f.self_cpu = (cpu_self() - self_cpu0) / f.secs;
    while (running.load() > 0) std::this_thread::sleep_for(5ms);

    // The backlog in the client queues, the sockets and the relay's queues is forwarded now (with every
    // queue full that takes a while). Done once each queued datagram was written, and each written one
    // arrived or was dropped by the relay; or once nothing has moved for a second.
    const auto relay_dropped0 = m0.count("frames_dropped_total") ? m0.at("frames_dropped_total") : 0;
    std::uint64_t last = 0;
    int steady = 0;
    const auto drain_end = Clock::now() + 60s;
    for (;;) {
        std::uint64_t queued = 0, written = 0, received = 0;
        for (auto& p : peers) {
            queued += p->queued;
            written += p->client->stats().sent;
            received += p->received.load();
        }
        const auto m = relay.metrics();
        const auto dropped =
            m.count("frames_dropped_total") ? m.at("frames_dropped_total") - relay_dropped0 : 0;
        // With 1000 queued and written, 990 received and 10 dropped by the relay, all are
        // accounted for and the wait ends. The max keeps a negative difference from turning into a
        // huge unsigned number.
        if (written == queued && received + static_cast<std::uint64_t>(std::max(0LL, dropped)) >= written)
            break;
        // Counts passes in a row without a new arrival. At 100 ms each, 10 of them are about a
        // second of silence, and any arrival starts the count again.
        steady = received == last ? steady + 1 : 0;
        last = received;
        if (steady >= 10 || Clock::now() > drain_end) {
            f.drain_cut = true;
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    // Measured from the planned end of sending, so it also has the pumps' last pause and up to one
    // polling step in it.
    f.drain_secs = seconds_since(until);
    const auto m1 = relay.metrics();
    auto delta = [&](const char* name) {
        const auto a = m0.find(name), b = m1.find(name);
        return a == m0.end() || b == m1.end() ? -1 : b->second - a->second;
    };
    f.relay_dropped = delta("frames_dropped_total");
    f.relay_unroutable = delta("frames_unroutable_total");
    // Higher than any real rate, so the first peer replaces it.
    f.slowest = 1e30;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const auto& p = peers[i];
        const auto st = p->client->stats();
        f.queued += p->queued;
        f.refused += p->refused;
        f.written += st.sent;
        f.client_dropped += st.dropped;
        // The first connect is the join itself; anything above it is a reconnect.
        f.reconnects += st.connects - 1;
        f.received += p->received.load();
        f.in_window += at_end[i];
        // A peer receives from its partner alone, so this is the rate of one direction of one
        // pair.
        const double rate = static_cast<double>(at_end[i]) / f.secs;
        f.slowest = std::min(f.slowest, rate);
        f.fastest = std::max(f.fastest, rate);
    }
    close_all();
    return f;
}

// --- output ----------------------------------------------------------------------------------------

void row(const char* what, double direct, double relay, const char* unit, int decimals) {
    std::printf("  %-34s", what);
    for (double v : {direct, relay}) {
        // The callers pass NAN for a path without samples, which prints as a dash and keeps the
        // columns in line.
        if (std::isfinite(v)) {
            std::printf(" %10.*f", decimals, v);
        } else {
            std::printf(" %10s", "-");
        }
    }
    std::printf("  %-5s", unit);
    // Left out when either side is missing or direct is 0, as it can be for the relay's CPU on the
    // direct path, where the division would mean nothing.
    if (std::isfinite(direct) && std::isfinite(relay) && direct > 0) std::printf("  %6.2f", relay / direct);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = 512;
    int runs = 3;
    int pairs = 100;
    double seconds = 3;
    bool transfers_only = false;  // just the one-stream throughput, for quick side-by-side runs
    std::string only;             // "relay" or "direct": one path alone, for profiling
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value matches only if another argument follows, so a trailing
        // `--mib` ends in the usage text and exit code 2.
        if (a == "--transfers-only") {
            transfers_only = true;
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
            transfers_only = true;
        } else if (a == "--mib" && i + 1 < argc) {
            // Text that is not a number parses as 0, so it ends up at the minimum of 1, as do the
            // other integer options.
            mib = std::max<std::uint64_t>(1, std::strtoull(argv[++i], nullptr, 10));
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--pairs" && i + 1 < argc) {
            pairs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::max(0.5, std::strtod(argv[++i], nullptr));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--mib N] [--runs N] [--pairs N] [--seconds S] [--transfers-only] "
                         "[--only relay|direct]\n",
                         argv[0]);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    const std::uint64_t total = mib << 20;

    // Declared before the runtimes, so it is destroyed after them and the relay process outlasts
    // the clients that talk to it.
    orvik::bench::RelayProcess relay(ORVIK_RELAY_BIN);
    if (!relay.up()) {
        std::fprintf(stderr, "%s\n", relay.problem().c_str());
        return 1;
    }
    std::printf("relay_bench: 127.0.0.1, orvik-relay at %s\n", relay.url().c_str());
    std::fflush(stdout);

    // Two threads for what is not tied to a side: set_up, the fresh connects and the RelayClient
    // tests. The long-lived endpoints get the single-threaded runtimes below.
    orvik::Runtime rt(2);
    orvik::Runtime client_side(1), server_side(1);
    const Sides sides{client_side.network_executor(), server_side.network_executor()};
    try {
        // --- our transport, direct and through the relay ---
        Path direct, relayed;
        direct.name = "direct";
        direct.expected = PathInfo::Kind::Direct;
        relayed.name = "relay";
        relayed.expected = PathInfo::Kind::Relay;
        // A failure is kept in the path instead of ending the program, so the other one can still
        // be measured.
        for (Path* p : {&direct, &relayed}) {
            auto st = run_on(rt, set_up(*p, p == &relayed ? relay.url() : std::string(), sides));
            if (!st) p->problem = st.error().text();
        }
        std::printf(
            "\ntransport, one stream: %llu MiB x %d runs (alternating), %d round trips of 1 byte, "
            "%d fresh connects; medians\n",
            static_cast<unsigned long long>(mib), runs, kRoundTrips, kConnects);
        for (Path* p : {&direct, &relayed}) {
            if (p->usable()) {
                std::printf("  %-6s path: %s (first connect %.1f ms)\n", p->name.c_str(),
                            p->path_before.c_str(), p->first_connect_secs * 1e3);
            } else {
                std::printf("  %-6s path: unavailable: %s\n", p->name.c_str(), p->problem.c_str());
            }
        }
        std::fflush(stdout);

        struct Figures {
            std::vector<double> secs, rtt_us, connect_ms;
            // Sums over the completed transfers; per_gb divides them by the number of samples in
            // `secs`.
            double self_cpu = 0, relay_cpu = 0;
            long long relay_frames = 0, relay_bytes = 0, relay_dropped = 0;  // during the transfers
            std::string path_after;
        };
        Figures fd, fr;
        auto figures_of = [&](Path& p) -> Figures& { return &p == &direct ? fd : fr; };

        for (int run = 0; run < runs; ++run) {
            // Taking turns within a run spreads a slow change in the machine's load over both
            // paths instead of putting it on one.
            for (Path* p : {&direct, &relayed}) {
                if (!p->usable() || (!only.empty() && only != p->name)) continue;
                const double c0 = cpu_self(), r0 = relay.cpu();
                const auto m0 = relay.metrics();
                auto t = run_on(rt, within(kTransferLimit, transfer_beside(*p, total)));
                // Two layers: an empty outer optional is the time limit, an error inside is the
                // transfer's own. Either one leaves this run out of the sums and takes the path
                // out of the later measurements.
                if (!t || !*t) {
                    p->problem = "transfer failed: " +
                                 (t ? t->error().text()
                                    : "still running after " + std::to_string(kTransferLimit.count()) + " s");
                    continue;
                }
                auto& f = figures_of(*p);
                f.secs.push_back(**t);
                f.self_cpu += cpu_self() - c0;
                f.relay_cpu += relay.cpu() - r0;
                const auto m1 = relay.metrics();
                f.relay_frames += counter_delta(m0, m1, "frames_forwarded_total");
                f.relay_bytes += counter_delta(m0, m1, "bytes_forwarded_total");
                f.relay_dropped += counter_delta(m0, m1, "frames_dropped_total");
            }
        }
        for (Path* p : {&direct, &relayed}) {
            // Asks for the connection, not usable(): a path whose transfer failed still shows its
            // counters, which can help explain the failure.
            if (!p->conn) continue;
            const auto st = run_on(rt, p->conn.stats());
            std::printf("  %-6s %s\n", p->name.c_str(), orvik::bench::stats_text(st).c_str());
        }
        // After the transfers, so that the counters printed above cover the transfers alone.
        for (Path* p : {&direct, &relayed}) {
            if (!p->usable() || transfers_only) continue;
            auto r = run_on(rt, within(kTransferLimit, round_trips(p->conn, kRoundTrips)));
            if (r && *r) {
                figures_of(*p).rtt_us = std::move(**r);
            } else {
                p->problem = "round trips failed: " + (r ? r->error().text() : std::string("too slow"));
            }
        }
        for (int i = 0; i < (transfers_only ? 0 : kConnects); ++i) {
            for (Path* p : {&direct, &relayed}) {
                if (!p->usable()) continue;
                // Twice the connect limit, so a connect that hangs is ended inside first_byte,
                // which then closes its endpoint, and time is left for the echo.
                auto ms =
                    run_on(rt, within(2 * kConnectLimit, first_byte(p->client_config, p->dial, p->expected)));
                if (ms && *ms) {
                    figures_of(*p).connect_ms.push_back(**ms);
                } else {
                    p->problem =
                        "fresh connect failed: " + (ms ? ms->error().text() : std::string("too slow"));
                }
            }
        }
        for (Path* p : {&direct, &relayed}) {
            // Read before close(), which lets go of the connection.
            if (p->conn) figures_of(*p).path_after = path_text(p->conn.current_path());
            if (!p->usable() && !figures_of(*p).secs.empty())
                std::printf("  %-6s path failed later: %s\n", p->name.c_str(), p->problem.c_str());
            p->close();
        }

        const auto gb = static_cast<double>(total) / 1e9;
        auto mbps = [&](const Figures& f) {
            // Decimal megabytes: 512 MiB is 536.9 MB, so a median of 1 s gives 536.9 MB/s.
            return f.secs.empty() ? NAN : static_cast<double>(total) / 1e6 / median(f.secs);
        };
        auto per_gb = [&](double cpu, const Figures& f) {
            // CPU seconds for one decimal gigabyte: 2.4 s over three 512 MiB runs is 0.8 s for
            // 0.537 GB, or about 1.49 s/GB.
            return f.secs.empty() ? NAN : cpu / gb / static_cast<double>(f.secs.size());
        };
        std::printf("  %-34s %10s %10s  %-5s  %6s\n", "", "direct", "relay", "", "relay/direct");
        row("throughput", mbps(fd), mbps(fr), "MB/s", 1);
        auto spread = [&](const Figures& f) {
            if (f.secs.empty()) return std::string("-");
            const auto [lo, hi] = std::minmax_element(f.secs.begin(), f.secs.end());
            char text[64];
            // The longest time is the lowest throughput, so `hi` comes first.
            std::snprintf(text, sizeof text, "%.1f..%.1f", static_cast<double>(total) / 1e6 / *hi,
                          static_cast<double>(total) / 1e6 / *lo);
            return std::string(text);
        };
        std::printf("  %-34s %10s %10s  MB/s\n", "throughput, min..max", spread(fd).c_str(),
                    spread(fr).c_str());
        row("round trip, median", median(fd.rtt_us), median(fr.rtt_us), "us", 0);
        row("round trip, p99", percentile(fd.rtt_us, 0.99), percentile(fr.rtt_us, 0.99), "us", 0);
        row("connect to first echoed byte", median(fd.connect_ms), median(fr.connect_ms), "ms", 2);
        row("cpu, this process (both ends)", per_gb(fd.self_cpu, fd), per_gb(fr.self_cpu, fr), "s/GB", 2);
        row("cpu, orvik-relay", per_gb(fd.relay_cpu, fd), per_gb(fr.relay_cpu, fr), "s/GB", 2);
        if (!fr.secs.empty() && !fd.secs.empty()) {
            // Times are the inverse of throughput, so direct stands on top: 0.5 s direct against
            // 1.0 s through the relay is 0.50, which just meets the goal.
            const double ratio = median(fd.secs) / median(fr.secs);
            std::printf("  relay/direct throughput %.2f (goal >= 0.50: %s)\n", ratio,
                        ratio >= 0.5 ? "met" : "NOT met");
        }
        if (fr.relay_frames > 0) {
            std::printf(
                "  relay path transfers: %lld datagrams through orvik-relay (%.0f bytes each on average), "
                "%lld dropped by its queues\n",
                fr.relay_frames, static_cast<double>(fr.relay_bytes) / static_cast<double>(fr.relay_frames),
                fr.relay_dropped);
        }
        for (Path* p : {&direct, &relayed}) {
            const auto& f = figures_of(*p);
            // Figures taken while the path changed would mix two paths under one label, so the
            // change is reported.
            if (!f.path_after.empty() && f.path_after != p->path_before)
                std::printf("  %-6s path changed while measuring: now %s\n", p->name.c_str(),
                            f.path_after.c_str());
        }

        if (transfers_only) {
            // The server coroutines have to see the closes and return before the runtimes they run
            // on are destroyed. Bounded at 3 s so that a stuck one cannot keep the program from
            // ending.
            for (const auto end = Clock::now() + 3s; g_serving.load() > 0 && Clock::now() < end;)
                std::this_thread::sleep_for(10ms);
            return 0;
        }
        std::vector<double> moves;
        for (int i = 0; i < kConnects; ++i) {
            auto ms = run_on(rt, within(2 * kConnectLimit, move_to_direct(relay.url())));
            // Attempts that fail or stay on the relay leave no sample; the count printed below
            // shows how many moved.
            if (ms && *ms) moves.push_back(**ms);
        }
        std::printf(
            "  relay -> direct after connect (both sides offer loopback): %.1f ms median, %.1f max (%zu of "
            "%d)\n",
            median(moves), moves.empty() ? 0.0 : *std::max_element(moves.begin(), moves.end()), moves.size(),
            kConnects);
        std::fflush(stdout);

        // --- the relay alone, for where the relay path's time goes ---
        const auto echo = relay_echo(rt, relay.url(), kRoundTrips);
        const auto joins = relay_joins(rt, relay.url(), kConnects);
        std::printf("\nrelay alone (RelayClient pairs, no QUIC)\n");
        std::printf("  %-34s %10.0f us median, %.0f us p99 (%zu of %d answered)\n", "1-byte datagram echo",
                    median(echo), percentile(echo, 0.99), echo.size(), kRoundTrips);
        std::printf("  %-34s %10.2f ms median (%zu of %d)\n", "join (start to authenticated)", median(joins),
                    joins.size(), kConnects);
        std::fflush(stdout);

        // --- forwarding rate ---
        std::printf(
            "\nrelay forwarding: %zu-byte datagrams both ways within each pair for %.1f s, "
            "senders refill their client queues\n",
            kDatagram, seconds);
        std::printf("  %6s %12s %9s %8s %13s %13s %21s %10s %10s\n", "pairs", "datagrams/s", "MB/s", "loss",
                    "relay dropped", "client full", "one direction min..max", "relay cpu", "bench cpu");
        std::vector<Forwarding> results;
        for (int n : {1, pairs}) {
            // With `--pairs 1` both passes are the same measurement, so the second is dropped if
            // the first gave a result.
            if (n == 1 && pairs == 1 && !results.empty()) break;
            auto f = forward(rt, relay, n, seconds);
            if (!f.problem.empty()) {
                std::printf("  %6d failed: %s\n", n, f.problem.c_str());
                continue;
            }
            // Datagrams that arrived within the window, over all peers; the backlog counts towards
            // the loss but not here.
            const double rate = static_cast<double>(f.in_window) / f.secs;
            // Share of the datagrams written by the clients that never arrived, backlog included:
            // 1000 written and 990 received is 1.000%. The min stops the unsigned subtraction from
            // wrapping if more arrived than were counted as written.
            const double loss =
                f.written == 0 ? 0
                               : 100.0 * static_cast<double>(f.written - std::min(f.written, f.received)) /
                                     static_cast<double>(f.written);
            std::printf("  %6d %12.0f %9.1f %7.3f%% %13lld %13llu %10.0f..%-10.0f %9.0f%% %9.0f%%\n", n, rate,
                        rate * kDatagram / 1e6, loss, f.relay_dropped,
                        static_cast<unsigned long long>(f.refused), f.slowest, f.fastest, f.relay_cpu * 100,
                        f.self_cpu * 100);
            // Client drops are shown less the refusals already listed as `client full`. The min
            // keeps the result from wrapping: 5 dropped and 7 refused print 0.
            std::printf(
                "  %6s sent %llu, received %llu (%llu within the window), unroutable %lld, "
                "client drops %llu, reconnects %llu, backlog %s %.1f s\n",
                "", static_cast<unsigned long long>(f.written), static_cast<unsigned long long>(f.received),
                static_cast<unsigned long long>(f.in_window), f.relay_unroutable,
                static_cast<unsigned long long>(f.client_dropped - std::min(f.client_dropped, f.refused)),
                static_cast<unsigned long long>(f.reconnects),
                f.drain_cut ? "still arriving after" : "forwarded in", f.drain_secs);
            std::fflush(stdout);
            results.push_back(f);
        }
        // Needs both rows: a failed pass, or `--pairs 1`, leaves nothing to compare.
        if (results.size() == 2) {
            const double r1 = static_cast<double>(results[0].in_window) / results[0].secs;
            const double rn = static_cast<double>(results[1].in_window) / results[1].secs;
            std::printf("  ratio %d pairs / 1 pair: %.2f (aggregate datagrams/s)\n", pairs, rn / r1);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relay_bench: %s\n", e.what());
        return 1;
    }

    // Everything is closed; let the server coroutines see it before the runtime stops.
    for (const auto end = Clock::now() + 3s; g_serving.load() > 0 && Clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    return 0;
}
