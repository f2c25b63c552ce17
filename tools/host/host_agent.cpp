/*
 * Runs the host from startup to shutdown around one event loop. Startup loads the identity, binds
 * the endpoint, prints what a viewer needs, then spawns the accept loop, the access watch and, if
 * asked for, LAN beacons. Each accepted connection is served by a coroutine of its own, and all of
 * them share one HostContext. A signal or a StopRequest leads to begin_shutdown, which sets the
 * stopping flag before the endpoint closes, so that accept_loop takes the next accept result as
 * its end.
 */
#include "host/host_agent.hpp"
#include "host/lan_beacon.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/time.hpp"
#include "host/access_watch.hpp"
#include "host/connection_handler.hpp"
#include "host/credential_cli.hpp"
#include "host/host_log.hpp"
#include "host/limits.hpp"
#include "host/metrics_listener.hpp"
#include "host/protocol.hpp"
#include "host/state_dir.hpp"
#include "transport/endpoint.hpp"
#include "transport/identity.hpp"

namespace orvik::host {
namespace {

namespace asio = boost::asio;
// Hands the error code back as a value, so a timer wait that is cut short does not throw for it.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Time for the close frames to leave before the sockets go.
constexpr std::chrono::milliseconds kShutdownLinger{300};
// Longest the process waits for its tasks to wind down after a shutdown signal.
constexpr std::chrono::seconds kShutdownDeadline{5};

int fail(const Error& error) {
    std::cerr << "orvik-host: " << error.text() << std::endl;
    return 1;
}

// IPv6 addresses get brackets, as in [::1]:4433, because the port's colon would otherwise run into
// the address.
std::string endpoint_text(const asio::ip::udp::endpoint& ep) {
    const auto addr = ep.address();
    const std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
    return host + ":" + std::to_string(ep.port());
}

// Completion handler for the spawned coroutines; a null pointer means a normal return. The
// exception is rethrown only to get at its text and goes no further, so one failed task does not
// end the event loop.
void log_failure(std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        log_line(std::string("task_failed error=") + e.what());
    } catch (...) {
        log_line("task_failed");
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<transport::Endpoint> endpoint,
                                  std::shared_ptr<HostContext> context,
                                  std::shared_ptr<std::atomic<bool>> stopping) {
    auto ex = co_await asio::this_coro::executor;
    // Incremented before use, so the first connection is number 1 and failed accepts take no
    // number. Only this coroutine touches it, so it needs no lock.
    std::uint64_t serial = 0;
    for (;;) {
        auto connection = co_await endpoint->accept();
        // Tested before the result is looked at: during shutdown a failed accept is expected and
        // not logged, and a connection that arrives late is dropped unserved.
        if (stopping->load()) co_return;
        if (!connection) {
            log_line("accept_failed error=" + connection.error().text());
            // Without the pause, an accept that keeps failing at once would spin and flood the
            // log; this holds it to about ten lines a second.
            asio::steady_timer pause(ex, std::chrono::milliseconds(100));
            co_await pause.async_wait(kNoThrow);
            continue;
        }
        // On the endpoint's own executor: stream operations need no hop to another queue.
        asio::co_spawn(endpoint->executor(),
                       serve_connection(std::move(connection).value(), ++serial, context), log_failure);
    }
}

// The connections are closed with the shutdown code first and the endpoint only after the linger,
// as the close frames still need its sockets. Both pointers are taken by value, so the coroutine
// keeps the objects alive while it is suspended.
asio::awaitable<void> shut_down(std::shared_ptr<transport::Endpoint> endpoint,
                                std::shared_ptr<HostContext> context) {
    context->connections.close_all(kCloseShutdown.code, kCloseShutdown.reason);
    asio::steady_timer linger(co_await asio::this_coro::executor, kShutdownLinger);
    co_await linger.async_wait(kNoThrow);
    endpoint->close();
}

Result<std::shared_ptr<transport::Endpoint>> bind_endpoint(asio::io_context& io, transport::Identity identity,
                                                           const RunArgs& args) {
    transport::EndpointConfig config;
    config.identity = std::move(identity);
    config.alpns = {std::string(kTunnelAlpn)};
    config.bind = args.listen;
    config.accept_incoming = true;
    // A stranger gets what the access exchange needs; a grant raises both per connection.
    config.peer_bidi_streams = kStreamsBeforeGrant;
    config.connection_receive_window = kWindowBeforeGrant;
    // When the argument is absent, the default in EndpointConfig stays in force.
    if (args.idle_timeout) config.idle_timeout = *args.idle_timeout;
    config.relay_urls = args.relays;
    config.candidate_addresses = args.candidates;
    config.offer_observed_address = args.offer_observed;
    config.relay_carrier = args.relay_carrier;
    auto bound = transport::Endpoint::bind(io.get_executor(), std::move(config));
    if (!bound) return std::move(bound).error().context("cannot bind the host endpoint");
    return bound;
}

// The tunnel port a beacon names: the first IPv4 socket's (beacons come from an IPv4 address).
std::optional<std::uint16_t> beacon_port(const transport::Endpoint& endpoint) {
    for (const auto& ep : endpoint.local_endpoints()) {
        if (ep.address().is_v4()) return ep.port();
    }
    return std::nullopt;
}

// Prints what a viewer needs; issues a credential first when none is valid, because the secret of
// an existing one is not kept and so cannot be shown again.
Status announce(const transport::Endpoint& endpoint, CredentialStore& credentials, const RunArgs& args) {
    const std::string node_id = transport::node_id_hex(endpoint.node_id());
    auto records = credentials.list();
    if (!records) return std::move(records).error();
    const std::uint64_t now = unix_seconds_now();
    std::optional<IssuedCredential> issued;
    // Also true for an empty list, so the first start with a new state directory issues a
    // credential. Revoked and expired records do not count as valid.
    if (std::none_of(records->begin(), records->end(), [now](const auto& r) { return r.valid_at(now); })) {
        auto fresh = credentials.issue(kDefaultCredentialTtl, now);
        if (!fresh) return std::move(fresh).error();
        issued = std::move(fresh).value();
    }
    std::cout << "node-id " << node_id << "\n";
    for (const auto& ep : endpoint.local_endpoints()) std::cout << "listen " << endpoint_text(ep) << "\n";
    if (issued) {
        if (auto printed = print_issued_credential(*issued, node_id, args.relays, args.name); !printed)
            return printed;
    } else {
        log_line("a valid credential exists; `orvik-host credential issue` makes a new pairing code");
    }
    // Comes last and flushes, so a program that waits for this word on stdout has received the
    // lines before it as well.
    std::cout << "ready" << std::endl;
    return ok_status();
}

// Ends the event loop if shutdown has not finished by itself in time (a task that never ends
// must not keep the process alive).
class ShutdownDeadline {
public:
    // The flag is set under the mutex so that the thread cannot miss it between testing it and
    // going to sleep. The lock is released before the join, because the thread needs the mutex to
    // return from its wait. If start was never called, there is nothing to join.
    ~ShutdownDeadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // May be called once at most, as assigning to a thread that is still joinable terminates the
    // process. The loop must outlive this object, whose thread refers to it.
    void start(asio::io_context& io) {
        thread_ = std::thread([this, &io] {
            std::unique_lock lock(mutex_);
            // The wait gives false only when the time ran out with done_ still unset. Stopping the
            // loop then makes run return even though tasks are unfinished.
            if (!changed_.wait_for(lock, kShutdownDeadline, [this] { return done_; })) io.stop();
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

// A setup step that fails returns 1 before the event loop runs; 0 means the loop ran and ended, be
// it by itself or through the deadline. stop may be null, and then only SIGINT and SIGTERM begin a
// shutdown. SIGPIPE is ignored so that a write to a closed connection yields an error instead of
// killing the process.
int run_host(const RunArgs& args, StopRequest* stop) {
#ifdef SIGPIPE  // Windows has none: a write to a closed pipe fails there with an error
    ::signal(SIGPIPE, SIG_IGN);
#endif
    auto dir = args.state_dir ? Result<std::filesystem::path>(*args.state_dir) : default_state_dir();
    if (!dir) return fail(dir.error());
    if (auto made = ensure_state_dir(*dir); !made) return fail(made.error());
    auto identity = transport::Identity::load_or_create(*dir / "identity");
    if (!identity) return fail(identity.error().context("cannot load the host identity"));
    auto context = std::make_shared<HostContext>(CredentialStore(*dir), args.gateway, args.auth_timeout);

    // The 1 is a hint that a single thread runs the loop. Other threads may still post to it or
    // stop it.
    asio::io_context io(1);
    auto endpoint = bind_endpoint(io, std::move(identity).value(), args);
    if (!endpoint) return fail(endpoint.error());
    std::unique_ptr<MetricsListener> metrics;
    if (args.metrics_listen) {
        auto listening = MetricsListener::bind(io, *args.metrics_listen);
        if (!listening) return fail(listening.error());
        metrics = std::move(listening).value();
        const auto at = metrics->local_endpoint();
        // Wrapped in a UDP endpoint merely to suit endpoint_text, which prints just the address
        // and port.
        std::cout << "metrics " << endpoint_text(asio::ip::udp::endpoint(at.address(), at.port())) << "\n";
        metrics->start();
    }
    // Has to follow the bind, since it prints the endpoint's actual local addresses.
    if (auto announced = announce(**endpoint, context->credentials, args); !announced) {
        return fail(announced.error());
    }
    log_line("serving gateway=" + args.gateway.address().to_string() + ":" +
             std::to_string(args.gateway.port()) + " state_dir=" + dir->string());

    auto stopping = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(io, accept_loop(*endpoint, context, stopping), log_failure);
    asio::cancellation_signal stop_watch;
    asio::co_spawn(io, watch_access(context), asio::bind_cancellation_slot(stop_watch.slot(), log_failure));
    asio::cancellation_signal stop_beacons;
    if (args.beacon_target) {
        auto port = beacon_port(**endpoint);
        // An endpoint with no IPv4 socket has no port to name, so no beacons are sent even though
        // a target was given.
        if (port) {
            asio::co_spawn(
                io,
                send_lan_beacons(*args.beacon_target,
                                 lan_beacon_text(transport::node_id_hex((*endpoint)->node_id()), *port)),
                asio::bind_cancellation_slot(stop_beacons.slot(), log_failure));
        }
    }
    // Declared after io, so it is destroyed first and its thread is joined while the loop object
    // still exists.
    ShutdownDeadline deadline;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // On the event loop's thread only; the first cause wins.
    auto begin_shutdown = [&](const std::string& cause) {
        // exchange returns the previous value, so a second signal or request stops here. This also
        // keeps deadline.start to the single call it allows.
        if (stopping->exchange(true)) return;
        log_line("shutdown " + cause);
        // A wait still pending would keep the loop from running out of work. Its handler is called
        // with an error code, which it ignores.
        signals.cancel();
        if (metrics) metrics->stop();
        // Asks the beacon and watch tasks to end; one left waiting would hold up run until the
        // deadline.
        stop_beacons.emit(asio::cancellation_type::terminal);
        stop_watch.emit(asio::cancellation_type::terminal);
        deadline.start(io);
        asio::co_spawn(io, shut_down(*endpoint, context), log_failure);
    };
    signals.async_wait([&](const boost::system::error_code& ec, int signal_number) {
        if (!ec) begin_shutdown("signal=" + std::to_string(signal_number));
    });
    if (stop) {
        // Posted instead of called directly, so begin_shutdown runs on the loop's thread whichever
        // thread makes the request.
        stop->on_request(
            [&io, &begin_shutdown] { asio::post(io, [&begin_shutdown] { begin_shutdown("by=service"); }); });
    }
    // Returns once every task has ended after the endpoint closed.
    io.run();
    // The callback refers to io and begin_shutdown, which are locals here, so it must be replaced
    // before this function returns.
    if (stop) stop->on_request({});
    return 0;
}

}  // namespace orvik::host
