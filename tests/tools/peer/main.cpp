// orvik-peer: a peer for path tests, built only on the transport's public interface.
//
// serve  accepts connections and echoes every stream back, then finishes it.
// dial   connects, sends --bytes through one echo stream and checks every byte that comes back,
//        then keeps the connection for --hold-ms; each SIGUSR1 during the hold runs one more
//        transfer on the same connection.
//
// stdout, one line each, flushed:
//   node <hex>                  serve, at start
//   listening <addr:port>       one per bound socket, at start
//   accepted <remote hex>       serve, per connection
//   connected <ms>              dial
//   connect failed <why>        dial
//   path direct <addr:port> | path relay <url> | path none
//                               whenever a connection's path changes (checked every 100 ms)
//   progress <bytes>            dial, about every MiB echoed back
//   transfer ok <bytes>         dial
//   transfer failed <why>       dial
//   closed <how>                serve: every connection; dial: only one that ended before we closed it
// Exit: 0 success, also after SIGTERM/SIGINT; 1 failure; 2 bad arguments.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "peer_args.hpp"
#include "transport/endpoint.hpp"
#include "transport/identity.hpp"
#include "transport/node_id.hpp"
#include "transport/types.hpp"

namespace {

namespace asio = boost::asio;
using namespace orvik;
using namespace orvik::transport;
using namespace asio::experimental::awaitable_operators;
using peer::PeerArgs;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Hands the error code back as part of the result, so a cancelled timer wait does not throw by
// itself.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// This also caps each nap in dial's hold loop, so a request for another transfer is noticed about
// this soon.
constexpr milliseconds kPathPoll{100};
// Time for close frames to leave before the sockets go.
constexpr milliseconds kCloseLinger{200};
// Longest wait for the remaining tasks after the work is done.
constexpr milliseconds kDrainLimit{1'000};
constexpr std::size_t kChunk = 16 * 1024;
constexpr std::uint64_t kProgressStep = 1 << 20;

// The flush matters when stdout is a pipe: the C library would otherwise hold lines back until its
// buffer fills, and a test waiting for one would hang.
void emit(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Completion handler for the detached tasks. A null pointer means the task ended normally; a
// standard exception is logged here, so one failed task does not bring down the loop.
void log_failure(std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::cerr << "orvik-peer: task failed: " << e.what() << std::endl;
    }
}

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

awaitable<void> sleep_for(milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(kNoThrow);
}

std::string path_line(const PathInfo& path) {
    switch (path.kind) {
        case PathInfo::Kind::Direct:
            return "path direct " + peer::endpoint_text(path.remote);
        case PathInfo::Kind::Relay:
            return "path relay " + path.relay_url;
        case PathInfo::Kind::None:
            break;
    }
    return "path none";
}

// The transfer's bytes: byte i depends on i alone, so any received span is checked on its own.
class Pattern {
public:
    explicit Pattern(std::uint64_t seed) : seed_(seed) {}
    // Walks the span in 8-byte blocks, each made from the seed and the block number, low byte
    // first. The first block may be entered midway: offset 6 with n 4 takes bytes 6 and 7 of block
    // 0, then bytes 0 and 1 of block 1. The result is the same however a stream is cut into spans.
    void fill(std::uint64_t offset, std::uint8_t* out, std::size_t n) const {
        for (std::size_t k = 0; k < n;) {
            const std::uint64_t pos = offset + k;
            const std::uint64_t block = mix(seed_ ^ ((pos / 8) * 0x9E3779B97F4A7C15ull));
            for (unsigned shift = static_cast<unsigned>(pos % 8); shift < 8 && k < n; ++shift) {
                out[k++] = static_cast<std::uint8_t>(block >> (8 * shift));
            }
        }
    }

private:
    // Every step can be undone (xor with a right shift, product with an odd number), so different
    // blocks under one seed never get the same word. Data displaced by whole blocks therefore
    // shows up as a mismatch.
    static std::uint64_t mix(std::uint64_t x) {  // splitmix64's finaliser
        x ^= x >> 30;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 27;
        x *= 0x94D049BB133111EBull;
        return x ^ (x >> 31);
    }
    std::uint64_t seed_;
};

// The first pass prints a line in any case because last is still empty. A path that changes and
// changes back between two polls goes unreported.
awaitable<void> watch_path(Connection conn) {
    std::optional<std::string> last;
    while (!conn.is_closed()) {
        std::string line = path_line(conn.current_path());
        if (line != last) {
            emit(line);
            last = std::move(line);
        }
        co_await sleep_for(kPathPoll);
    }
}

EndpointConfig endpoint_config(const PeerArgs& args, Identity identity) {
    EndpointConfig config;
    config.identity = std::move(identity);
    config.alpns = {args.alpn};
    if (args.bind) {
        config.bind = args.bind;
    } else {
        // Without an explicit address only IPv4 is used. The argument parser insists on --bind for
        // serve, so this branch is for dial.
        config.ipv4_only = true;
    }
    config.accept_incoming = args.mode == PeerArgs::Mode::Serve;
    // A dialler's relays belong to the node it calls and go into the NodeAddr given to connect,
    // not into its own configuration.
    if (args.mode == PeerArgs::Mode::Serve) config.relay_urls = args.relays;
    config.candidate_addresses = args.candidates;
    config.offer_observed_address = args.offer_observed;
    config.relay_carrier = args.relay_carrier;
    return config;
}

// Runs the loop until `finished`, then gives the remaining tasks a moment to end.
void run_until(asio::io_context& io, const bool& finished) {
    while (!finished && !io.stopped()) io.run_for(milliseconds(100));
    // The context counts as stopped once it has no work left, which ends the drain early. Tasks
    // still waiting at the limit are dropped when the context is destroyed.
    const auto drain_end = Clock::now() + kDrainLimit;
    while (!io.stopped() && Clock::now() < drain_end) io.run_for(milliseconds(50));
}

// --- serve ---------------------------------------------------------------------------------------

struct ServeState {
    // Held so that stop_serving can close them all; accept_loop drops the closed ones.
    std::vector<Connection> connections;
    bool stopping = false;
};

// Sends each piece back before reading the next, so one buffer is enough and a blocked write also
// holds back reading. End of stream and a read error both lead to finish; after a failed write the
// task returns without it.
awaitable<void> echo_stream(BiStream stream) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        auto n = co_await stream.recv.read_some(buffer);
        if (!n || *n == 0) break;
        if (!co_await stream.send.write_all({buffer.data(), *n})) co_return;
    }
    co_await stream.send.finish();
}

// Runs as a task of its own because closed() completes only when the connection ends, while
// serve_connection is busy accepting streams.
awaitable<void> report_close(Connection conn) {
    const CloseInfo info = co_await conn.closed();
    emit("closed " + describe(info));
}

awaitable<void> serve_connection(Connection conn) {
    auto ex = co_await asio::this_coro::executor;
    // Printed before the two tasks are spawned, so this line comes ahead of the connection's path
    // and closed lines.
    emit("accepted " + node_id_hex(conn.remote_node_id()));
    asio::co_spawn(ex, watch_path(conn), log_failure);
    asio::co_spawn(ex, report_close(conn), log_failure);
    for (;;) {
        auto stream = co_await conn.accept_bi();
        if (!stream) co_return;
        // One task per stream, so a slow stream does not delay the others or the next accept.
        asio::co_spawn(ex, echo_stream(std::move(stream).value()), log_failure);
    }
}

awaitable<void> accept_loop(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<ServeState> state) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto conn = co_await endpoint->accept();
        // Tested before the result, so an accept that fails during shutdown ends the loop instead
        // of being logged and retried.
        if (state->stopping) co_return;
        if (!conn) {
            std::cerr << "orvik-peer: accept failed: " << conn.error().text() << std::endl;
            // The pause keeps a lasting error from turning the loop into a busy spin.
            co_await sleep_for(milliseconds(100));
            continue;
        }
        // Pruning on each accept keeps the list from growing with every connection a long run has
        // ever seen.
        std::erase_if(state->connections, [](const Connection& c) { return c.is_closed(); });
        state->connections.push_back(*conn);
        asio::co_spawn(ex, serve_connection(std::move(conn).value()), log_failure);
    }
}

// The order matters: the flag goes up first so accept_loop takes in nothing new, then the
// connections are closed, and the endpoint stays open for kCloseLinger so the peers can still be
// told.
awaitable<void> stop_serving(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<ServeState> state) {
    state->stopping = true;
    for (auto& c : state->connections) c.close(0, "peer stop");
    state->connections.clear();
    co_await sleep_for(kCloseLinger);
    endpoint->close();
}

// The identity of --key-file (created if missing; a fresh one without it) on a bound endpoint.
Result<std::shared_ptr<Endpoint>> bind_endpoint(asio::io_context& io, const PeerArgs& args) {
    auto identity =
        args.key_file ? Identity::load_or_create(*args.key_file) : Result<Identity>(Identity::generate());
    if (!identity) return std::move(identity).error();
    auto bound = Endpoint::bind(io.get_executor(), endpoint_config(args, std::move(identity).value()));
    if (!bound) return std::move(bound).error().context("cannot bind");
    return bound;
}

int run_serve(const PeerArgs& args) {
    // Only the calling thread runs this loop, which is why the state shared between tasks needs no
    // lock.
    asio::io_context io(1);
    auto bound = bind_endpoint(io, args);
    if (!bound) {
        std::cerr << "orvik-peer: " << bound.error().text() << std::endl;
        return 1;
    }
    auto endpoint = std::move(bound).value();
    emit("node " + node_id_hex(endpoint->node_id()));
    for (const auto& ep : endpoint->local_endpoints()) emit("listening " + peer::endpoint_text(ep));

    auto state = std::make_shared<ServeState>();
    asio::co_spawn(io, accept_loop(endpoint, state), log_failure);
    bool finished = false;
    asio::signal_set stop(io, SIGINT, SIGTERM);
    // The wait fires once. The set stays registered, so a second signal during shutdown has no
    // further effect and does not kill the process.
    stop.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        asio::co_spawn(io, stop_serving(endpoint, state), [&](std::exception_ptr e) {
            log_failure(e);
            // Set even if stop_serving threw, or run_until would go on waiting.
            finished = true;
        });
    });
    run_until(io, finished);
    return 0;
}

// --- dial ----------------------------------------------------------------------------------------

struct DialState {
    // Empty until dial has connected, so test it before use.
    Connection conn;
    // Must be set before the connection is closed, since report_early_close reads it as soon as
    // the close is seen.
    bool closing = false;       // we are closing it; its end is no failure
    bool closed_early = false;  // it ended while we still wanted it
    // Raised by the signal handler and lowered by dial's hold loop; requests that arrive during a
    // transfer wait here for their turn.
    int extra_transfers = 0;    // asked for by SIGUSR1
};

awaitable<void> report_early_close(Connection conn, std::shared_ptr<DialState> state) {
    const CloseInfo info = co_await conn.closed();
    if (state->closing) co_return;
    state->closed_early = true;
    emit("closed " + describe(info));
}

// Each side returns an empty text on success, else what went wrong.
awaitable<std::string> send_side(SendStream send, std::uint64_t total, std::uint64_t rate,
                                 std::uint64_t seed) {
    const Pattern pattern(seed);
    std::vector<std::uint8_t> buffer(kChunk);
    const auto start = Clock::now();
    for (std::uint64_t offset = 0; offset < total;) {
        // The last piece may be shorter: a total of 40000 goes out as 16384, 16384 and 7232 bytes.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - offset));
        pattern.fill(offset, buffer.data(), n);
        if (auto written = co_await send.write_all({buffer.data(), n}); !written)
            co_return "write after " + std::to_string(offset) + " bytes: " + written.error().text();
        offset += n;
        if (rate > 0) {
            // The due time is counted from the start, not from the last piece, so delays do not
            // add up. At a rate of 1000000, offset 32768 is due 32768 microseconds after the
            // start; if that has already passed, the timer completes at once and the sender
            // catches up.
            const auto due = start + std::chrono::microseconds(offset * 1'000'000 / rate);
            asio::steady_timer timer(co_await asio::this_coro::executor, due);
            co_await timer.async_wait(kNoThrow);
        }
    }
    // Marks the end of the data. The echoing side finishes its own half only after seeing it, and
    // receive_side waits for that.
    if (auto finished = co_await send.finish(); !finished) co_return "finish: " + finished.error().text();
    co_return std::string();
}

// Reads until the echo ends and compares every piece with the pattern regenerated at the same
// offset, so nothing sent has to be kept in memory.
awaitable<std::string> receive_side(RecvStream recv, std::uint64_t total, std::uint64_t seed) {
    const Pattern pattern(seed);
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::vector<std::uint8_t> expected(buffer.size());
    std::uint64_t received = 0;
    std::uint64_t next_progress = kProgressStep;
    for (;;) {
        auto n = co_await recv.read_some(buffer);
        if (!n) {
            co_return "read after " + std::to_string(received) + " of " + std::to_string(total) +
                " bytes: " + n.error().text();
        }
        if (*n == 0) break;
        // Checked before the contents, so surplus bytes are reported as a long echo and not as a
        // mismatch.
        if (received + *n > total) {
            recv.stop(1);
            co_return "echo longer than the " + std::to_string(total) + " bytes sent";
        }
        pattern.fill(received, expected.data(), *n);
        // The index within the piece is added to what came before: a difference at index 5 after
        // 65536 good bytes is reported as byte 65541.
        const auto [got, want] =
            std::mismatch(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n), expected.begin());
        if (got != buffer.begin() + static_cast<std::ptrdiff_t>(*n)) {
            recv.stop(1);
            co_return "mismatch at byte " +
                std::to_string(received + static_cast<std::uint64_t>(got - buffer.begin()));
        }
        received += *n;
        // The line carries the true count, not the round step. If a read brings the total to
        // 1050000, that number is printed and the next line waits for 2097152.
        if (received >= next_progress) {
            emit("progress " + std::to_string(received));
            while (next_progress <= received) next_progress += kProgressStep;
        }
    }
    // A clean end of stream is not yet success, because the echo may have stopped short.
    if (received != total) {
        co_return "stream ended after " + std::to_string(received) + " of " + std::to_string(total) +
            " bytes";
    }
    co_return std::string();
}

awaitable<bool> transfer(Connection conn, std::uint64_t total, std::uint64_t rate, std::uint64_t seed) {
    auto stream = co_await conn.open_bi();
    if (!stream) {
        emit("transfer failed open: " + stream.error().text());
        co_return false;
    }
    auto sending = send_side(std::move(stream->send), total, rate, seed);
    auto receiving = receive_side(std::move(stream->recv), total, seed);
    // Both halves must run at once: the echoing side stops reading while its own write is blocked,
    // so sending everything before reading could stall. Failures come back as text, not
    // exceptions, so a failed send does not cancel the reader.
    auto [sent, echoed] = co_await (std::move(sending) && std::move(receiving));
    // The reader's view is the telling one: a failed write shows up there as a short echo.
    const std::string& why = !echoed.empty() ? echoed : sent;
    if (!why.empty()) {
        emit("transfer failed " + why);
        co_return false;
    }
    emit("transfer ok " + std::to_string(total));
    co_return true;
}

// The coroutine keeps only a reference to args, so the caller's object must outlive it.
awaitable<int> dial(std::shared_ptr<Endpoint> endpoint, const PeerArgs& args,
                    std::shared_ptr<DialState> state) {
    auto ex = co_await asio::this_coro::executor;
    const auto start = Clock::now();
    asio::steady_timer limit(ex, args.connect_timeout);
    // Operands built before the co_await: GCC 12 mishandles temporaries inside one.
    auto connecting = endpoint->connect(NodeAddr{*args.node, args.relays, args.direct}, args.alpn);
    auto timing_out = limit.async_wait(asio::use_awaitable);
    // The first to complete wins and the other is cancelled. A connect that returns an error has
    // completed too, so it gives index 0 and its reason is printed without waiting for the limit.
    auto raced = co_await (std::move(connecting) || std::move(timing_out));
    if (raced.index() == 1) {
        emit("connect failed no connection within " + std::to_string(args.connect_timeout.count()) + " ms");
        co_return 1;
    }
    auto& connected = std::get<0>(raced);
    if (!connected) {
        emit("connect failed " + connected.error().text());
        co_return 1;
    }
    // Stored in the shared state so that dial_until_stopped can close it even when a signal
    // cancels this coroutine.
    state->conn = std::move(connected).value();
    emit("connected " + std::to_string(ms_since(start)));
    asio::co_spawn(ex, watch_path(state->conn), log_failure);
    asio::co_spawn(ex, report_early_close(state->conn, state), log_failure);

    bool ok = true;
    std::uint64_t seed = args.seed;
    // Each transfer gets its own seed, so bytes strayed from an earlier one would not match. With
    // seed 7 the first transfer uses 7 and the next 8; with no bytes asked for, the first extra
    // transfer uses 7.
    if (args.bytes > 0) ok = co_await transfer(state->conn, args.bytes, args.rate, seed++);
    const auto hold_end = Clock::now() + args.hold;
    // The time is checked only between transfers, so one begun just before the end still runs to
    // completion. A failed transfer or a closed connection ends the hold at once.
    while (ok && !state->conn.is_closed() && Clock::now() < hold_end) {
        if (state->extra_transfers > 0) {
            --state->extra_transfers;
            // At least one byte, so that a request still exercises the connection when --bytes is
            // 0.
            ok = co_await transfer(state->conn, std::max<std::uint64_t>(args.bytes, 1), args.rate, seed++);
            continue;
        }
        // The cast drops fractions: with 0.4 ms left it gives 0, and the added millisecond
        // prevents a run of zero-length sleeps.
        co_await sleep_for(std::min<milliseconds>(
            kPathPoll, std::chrono::duration_cast<milliseconds>(hold_end - Clock::now()) + milliseconds(1)));
    }
    // Losing the connection during the hold counts as failure even if every transfer succeeded.
    co_return ok && !state->closed_early ? 0 : 1;
}

awaitable<int> dial_until_stopped(std::shared_ptr<Endpoint> endpoint, const PeerArgs& args,
                                  std::shared_ptr<DialState> state, asio::signal_set& stop) {
    auto dialling = dial(endpoint, args, state);
    auto stopping = stop.async_wait(asio::use_awaitable);
    auto raced = co_await (std::move(dialling) || std::move(stopping));
    // Index 1 means a stop signal came first, which counts as success whatever dial was doing.
    const int rc = raced.index() == 0 ? std::get<0>(raced) : 0;
    state->closing = true;
    // The connection is still empty if connecting failed or was interrupted.
    if (state->conn) state->conn.close(0, "peer done");
    co_await sleep_for(kCloseLinger);
    endpoint->close();
    co_return rc;
}

// One wait delivers one signal, so the handler arms the next wait itself until a cancel reaches it
// with an error. The set is held by reference and must outlive the pending wait.
void await_usr1(asio::signal_set& usr1, std::shared_ptr<DialState> state) {
    usr1.async_wait([&usr1, state](const boost::system::error_code& ec, int) {
        if (ec) return;
        ++state->extra_transfers;
        await_usr1(usr1, state);
    });
}

int run_dial(const PeerArgs& args) {
    asio::io_context io(1);
    auto bound = bind_endpoint(io, args);
    if (!bound) {
        std::cerr << "orvik-peer: " << bound.error().text() << std::endl;
        return 1;
    }
    auto endpoint = std::move(bound).value();
    for (const auto& ep : endpoint->local_endpoints()) emit("listening " + peer::endpoint_text(ep));
    auto state = std::make_shared<DialState>();
    asio::signal_set stop(io, SIGINT, SIGTERM);
    // Registered before dialling starts, because the default action of SIGUSR1 would end the
    // process.
    asio::signal_set usr1(io, SIGUSR1);
    await_usr1(usr1, state);

    // Stays a failure unless the dialling task delivers a result.
    int rc = 1;
    bool finished = false;
    asio::co_spawn(io, dial_until_stopped(endpoint, args, state, stop),
                   [&](std::exception_ptr e, int result) {
                       log_failure(e);
                       rc = e ? 1 : result;
                       finished = true;
                       boost::system::error_code ignored;
                       // A pending signal wait counts as work; left in place, it would make
                       // run_until sit out the whole kDrainLimit.
                       usr1.cancel(ignored);
                       stop.cancel(ignored);
                   });
    run_until(io, finished);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // Skips the program name. The views point into argv, which lasts as long as the process.
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    auto parsed = orvik::peer::parse_peer_args(args);
    if (!parsed) {
        std::cerr << "orvik-peer: " << parsed.error().text() << "\n" << orvik::peer::peer_usage();
        return 2;
    }
    // Parsed without error but empty means help was asked for, so the usage goes to stdout with
    // exit code 0, unlike the error case above.
    if (!*parsed) {
        std::cout << orvik::peer::peer_usage();
        return 0;
    }
    const PeerArgs& peer_args = **parsed;
    return peer_args.mode == PeerArgs::Mode::Serve ? run_serve(peer_args) : run_dial(peer_args);
}
