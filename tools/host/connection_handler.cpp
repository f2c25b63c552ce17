/*
 * Takes a connection from acceptance to close: it registers it, bounds how long and how many may
 * wait, authenticates the viewer on one stream and relays the streams to the gateway.
 * serve_connection accepts streams in a loop and spawns a coroutine for each, while another
 * watches the deadline. They share one ConnectionState, whose AccessGate holds back the other
 * streams until authenticate, the deadline watch or the end of the connection decides. The gate
 * has no lock and relies on all of them running on one strand; the registry is shared between
 * connections and locks a mutex.
 */
#include "host/connection_handler.hpp"

#include <sodium.h>

#include <exception>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/auth_exchange.hpp"
#include "host/gateway_relay.hpp"
#include "host/host_log.hpp"
#include "host/host_metrics.hpp"
#include "host/limits.hpp"
#include "host/protocol.hpp"

namespace orvik::host {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
// Hands the error back as a value, so a cancelled timer wait resumes normally instead of throwing.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Pending is the only state that can change, and it changes once, to one of the other two.
enum class Access { Pending, Granted, Refused };

// The access decision of one connection, awaited by every stream that arrives before it is made.
// Used from the connection's strand only.
class AccessGate {
public:
    // The timer serves as a signal, not a clock: set to the largest time point, it wakes its
    // waiters only when cancelled.
    AccessGate(asio::any_io_executor ex, Clock::time_point deadline)
        : wake_(std::move(ex), Clock::time_point::max()), deadline_(deadline) {}

    Access state() const { return state_; }
    Clock::time_point deadline() const { return deadline_; }

    // The first decision sticks.
    void decide(Access access) {
        if (state_ != Access::Pending) return;
        state_ = access;
        // Wakes every waiter at once. The state has to be set before they resume, or they would
        // find it Pending and wait again.
        wake_.cancel();
    }

    // Returns at once when the decision is already made. If the race in watch_deadline cancels
    // this while still Pending, the next co_await throws, as Asio coroutines do once cancelled,
    // and that ends the loop.
    asio::awaitable<Access> wait() {
        while (state_ == Access::Pending) co_await wake_.async_wait(kNoThrow);
        co_return state_;
    }

private:
    Access state_ = Access::Pending;
    asio::steady_timer wake_;
    Clock::time_point deadline_;
};

// Shared by the coroutines of one connection, each holding a StatePtr, so it lives until the last
// of them ends. Members are initialised in declaration order: label reads serial and gate reads
// context, so both must stay below what they read.
struct ConnectionState {
    ConnectionState(transport::Connection c, std::uint64_t serial_number, std::shared_ptr<HostContext> ctx,
                    asio::any_io_executor ex)
        : connection(std::move(c)),
          serial(serial_number),
          label("conn=" + std::to_string(serial)),
          context(std::move(ctx)),
          gate(std::move(ex), Clock::now() + context->auth_timeout) {}

    transport::Connection connection;
    std::uint64_t serial;
    std::string label;
    std::shared_ptr<HostContext> context;
    AccessGate gate;
    std::uint64_t streams_before_grant = 0;  // accepted while the gate was pending
};
using StatePtr = std::shared_ptr<ConnectionState>;

// Starts a task nobody waits for. An exception that ends it arrives in the completion handler and
// is logged there, so one failing stream does not take down the others.
void spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string label) {
    asio::co_spawn(ex, std::move(task), [label = std::move(label)](std::exception_ptr failure) {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            log_line("task_failed " + label + " error=" + e.what());
        } catch (...) {
            log_line("task_failed " + label);
        }
    });
}

// The viewer opens the authenticating stream first, so it is the lowest client-initiated
// bidirectional stream; others opened right after it may arrive sooner and must wait.
bool is_auth_stream(const transport::BiStream& stream) {
    return stream.id == 0;
}

// Ends both directions with the same code: reset gives up the host's sending half, stop tells the
// viewer that its data is no longer wanted.
void drop_stream(transport::BiStream& stream, std::uint64_t code) {
    stream.send.reset(code);
    stream.recv.stop(code);
}

std::string path_text(const transport::PathInfo& path) {
    switch (path.kind) {
        case transport::PathInfo::Kind::Direct:
            return "direct:" + path.remote.address().to_string() + ":" + std::to_string(path.remote.port());
        case transport::PathInfo::Kind::Relay:
            return "relay:" + path.relay_url;
        case transport::PathInfo::Kind::None:
            break;
    }
    return "none";
}

std::string close_text(const transport::CloseInfo& info) {
    std::string by = "error";
    switch (info.by) {
        case transport::CloseInfo::By::Local:
            by = "host";
            break;
        case transport::CloseInfo::By::Peer:
            by = "viewer";
            break;
        case transport::CloseInfo::By::IdleTimeout:
            by = "idle_timeout";
            break;
        case transport::CloseInfo::By::StatelessReset:
            by = "stateless_reset";
            break;
        case transport::CloseInfo::By::Error:
            break;
    }
    // The reason can be text chosen by the viewer, so it passes through log_safe before it enters
    // the log line.
    return "by=" + by + " code=" + std::to_string(info.code) + " reason=\"" + log_safe(info.reason) + "\"";
}

void close_connection(ConnectionState& state, CloseCode code) {
    state.connection.close(code.code, code.reason);
}

// The access decision of a connection; it stops counting against the waiting bounds.
void decide(ConnectionState& state, Access access) {
    // A later call leaves the gate as it is but still reaches settle; serve_connection makes such
    // a call at the end of every granted connection.
    state.gate.decide(access);
    state.context->pending.settle(state.serial);
}

// Where a connection comes from, for the bounds on waiting connections: the address on a direct
// path; on a relayed one the relay, which hides the address.
std::string source_of(const transport::PathInfo& path) {
    switch (path.kind) {
        case transport::PathInfo::Kind::Direct:
            // The port is left out, unlike in path_text, so connections from one address count as
            // one source whatever ports they use.
            return "direct:" + path.remote.address().to_string();
        case transport::PathInfo::Kind::Relay:
            return "relay:" + path.relay_url;
        case transport::PathInfo::Kind::None:
            break;
    }
    return "none";
}

// Replies with a refusal and closes the connection a little after the viewer acknowledged the reply
// (or after the grace when it does not), so the close cannot overtake the reply.
asio::awaitable<void> refuse(StatePtr state, transport::BiStream stream, AuthStatus status, CloseCode code) {
    // Decided before the first wait: waiting streams are dropped now, and the deadline watch ends
    // instead of closing the connection while the reply is still on its way.
    decide(*state, Access::Refused);
    const auto reply = auth_reply(status);
    asio::steady_timer timer(co_await asio::this_coro::executor, state->context->refusal_grace);
    // The bytes are a by-value parameter, so they live in the coroutine's own frame; the stream is
    // only referenced and must outlive the race below, which refuse's parameter does.
    auto send_reply = [](transport::SendStream& send,
                         std::array<std::uint8_t, 2> bytes) -> asio::awaitable<void> {
        if (auto st = co_await send.write_all(bytes); st) co_await send.finish();
    };
    co_await (send_reply(stream.send, reply) || timer.async_wait(kNoThrow));
    // The linger starts when the race ends. With the defaults, a reply acknowledged after 100 ms
    // leads to a close at about 600 ms, and one never acknowledged to a close at about 2,500 ms.
    timer.expires_after(state->context->refusal_linger);
    co_await timer.async_wait(kNoThrow);
    // Only the receiving half is stopped, since resetting the sending half could discard a reply
    // that is still in flight.
    stream.recv.stop(kStreamNotAuthenticated);
    close_connection(*state, code);
}

// Runs the access exchange on the first stream and makes the decision for the whole connection.
// Once granted, the same stream carries on as a relayed one, because the bytes behind the request
// are already the viewer's traffic.
asio::awaitable<void> authenticate(StatePtr state, transport::BiStream stream) {
    AuthRequest request = co_await read_auth_request(stream.recv, state->gate.deadline());
    // Both run to the same deadline, so either may resume first; leaving here keeps one timeout
    // from being logged and counted twice. The gate may also have been decided because the
    // connection ended.
    if (state->gate.state() != Access::Pending) {  // the deadline watch got there first
        drop_stream(stream, kStreamNotAuthenticated);
        co_return;
    }
    switch (request.outcome) {
        // No reply is sent here; the connection closes at once, without the grace and linger of
        // refuse.
        case AuthRequest::Outcome::TimedOut:
            log_line("auth_timeout " + state->label + " error=" + request.detail);
            count_refusal("timeout");
            decide(*state, Access::Refused);
            drop_stream(stream, kStreamNotAuthenticated);
            close_connection(*state, kCloseAuthTimeout);
            co_return;
        case AuthRequest::Outcome::Malformed:
            log_line("auth_malformed " + state->label + " error=" + request.detail);
            count_refusal("malformed");
            co_await refuse(state, std::move(stream), AuthStatus::Malformed, kCloseBadRequest);
            co_return;
        case AuthRequest::Outcome::Ok:
            break;
    }

    auto check = state->context->credentials.check(request.credential, state->context->unix_now());
    // Wiped before the branches below, because this coroutine and its request can live on for as
    // long as the refusal or the relay takes.
    sodium_memzero(request.credential.data(), request.credential.size());
    // The viewer gets the same answer as for a bad credential; only the log and the metric show
    // that the store was at fault.
    if (!check) {
        log_line("auth_refused " + state->label + " reason=store_unreadable error=" + check.error().text());
        count_refusal("store_unreadable");
        co_await refuse(state, std::move(stream), AuthStatus::Refused, kCloseRefused);
        co_return;
    }
    // A dash keeps the log field filled when the check yields no id.
    const std::string id = check->id.empty() ? "-" : check->id;
    if (check->verdict != CredentialVerdict::Granted) {
        log_line("auth_refused " + state->label + " credential=" + id +
                 " reason=" + std::string(verdict_name(check->verdict)));
        count_refusal(verdict_name(check->verdict));
        co_await refuse(state, std::move(stream), AuthStatus::Refused, kCloseRefused);
        co_return;
    }

    // Streams woken by this share the strand, so they resume only once this coroutine suspends at
    // the reply below. By then the limits are raised and the grant is recorded. The amounts passed
    // are the usual limits less what the connection had before the grant.
    decide(*state, Access::Granted);
    // The transport's usual limits, which a stranger never had.
    state->connection.raise_peer_limits(transport::kMaxConcurrentBidiStreams - kStreamsBeforeGrant,
                                        transport::kDefaultConnectionReceiveWindow - kWindowBeforeGrant);
    state->context->connections.grant(state->serial, check->id);
    log_line("auth_granted " + state->label + " credential=" + id);
    count_metric(host_metrics().access_granted_total);
    // A failed reply costs only this stream: the grant stands, and other streams of the connection
    // are still relayed.
    if (auto st = co_await stream.send.write_all(auth_reply(AuthStatus::Granted)); !st) {
        log_line("auth_reply_failed " + state->label + " error=" + st.error().text());
        drop_stream(stream, kStreamRelayFailed);
        co_return;
    }
    const std::string label = state->label + " stream=" + std::to_string(stream.id);
    co_await relay_to_gateway(std::move(stream), state->context->gateway, label);
}

// Handles every accepted stream that does not go to authenticate. Nothing is read from it while
// the gate is pending; after a grant the wait returns at once.
asio::awaitable<void> serve_stream(StatePtr state, transport::BiStream stream) {
    if (co_await state->gate.wait() != Access::Granted) {
        drop_stream(stream, kStreamNotAuthenticated);
        co_return;
    }
    const std::string label = state->label + " stream=" + std::to_string(stream.id);
    co_await relay_to_gateway(std::move(stream), state->context->gateway, label);
}

// Closes a connection that has not authenticated by its deadline (also when no stream ever came).
asio::awaitable<void> watch_deadline(StatePtr state) {
    asio::steady_timer timer(co_await asio::this_coro::executor, state->gate.deadline());
    // Racing the gate as well lets this coroutine end, and release its share of the state, as soon
    // as a decision is made.
    co_await (timer.async_wait(kNoThrow) || state->gate.wait());
    // The gate is asked rather than the race result, since a decision may fall between the timer
    // firing and this line.
    if (state->gate.state() != Access::Pending) co_return;
    log_line("auth_timeout " + state->label + " error=no request before the deadline");
    count_refusal("timeout");
    decide(*state, Access::Refused);
    close_connection(*state, kCloseAuthTimeout);
}

}  // namespace

void ConnectionRegistry::add(std::uint64_t serial, transport::Connection connection) {
    std::lock_guard lock(mutex_);
    // A serial already present keeps its old entry, so callers must use each serial once.
    live_.emplace(serial, Entry{std::move(connection), std::nullopt});
}

void ConnectionRegistry::remove(std::uint64_t serial) {
    std::lock_guard lock(mutex_);
    live_.erase(serial);
}

void ConnectionRegistry::grant(std::uint64_t serial, std::string credential_id) {
    std::lock_guard lock(mutex_);
    // Does nothing when the connection has already been removed.
    if (auto it = live_.find(serial); it != live_.end()) it->second.credential_id = std::move(credential_id);
}

void ConnectionRegistry::withdraw(std::uint64_t serial) {
    std::lock_guard lock(mutex_);
    if (auto it = live_.find(serial); it != live_.end()) it->second.credential_id.reset();
}

std::vector<GrantedAccess> ConnectionRegistry::granted() const {
    std::lock_guard lock(mutex_);
    std::vector<GrantedAccess> out;
    for (const auto& [serial, entry] : live_) {
        if (entry.credential_id) out.push_back(GrantedAccess{serial, *entry.credential_id});
    }
    return out;
}

void ConnectionRegistry::close(std::uint64_t serial, std::uint64_t code, std::string_view reason) {
    // The handle is copied under the lock and closed after it is released, so nothing that close
    // sets off can block on this non-recursive mutex. The entry stays until serve_connection
    // removes it.
    transport::Connection connection;
    {
        std::lock_guard lock(mutex_);
        auto it = live_.find(serial);
        if (it == live_.end()) return;
        connection = it->second.connection;
    }
    connection.close(code, reason);
}

void ConnectionRegistry::close_all(std::uint64_t code, std::string_view reason) {
    // Works on a copy for the same reason as close; a connection added after the copy is taken is
    // not closed by this call.
    std::vector<transport::Connection> live;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [serial, entry] : live_) live.push_back(entry.connection);
    }
    for (auto& connection : live) connection.close(code, reason);
}

asio::awaitable<void> serve_connection(transport::Connection connection, std::uint64_t serial,
                                       std::shared_ptr<HostContext> context) {
    auto ex = co_await asio::this_coro::executor;
    // The time allowed for authenticating starts here, when the gate is built.
    auto state = std::make_shared<ConnectionState>(connection, serial, context, ex);
    count_metric(host_metrics().connections_total);
    // Lives until the coroutine ends, so the connection still counts as open while closed() is
    // awaited.
    const GaugeHold held(host_metrics().connections_open);
    // Registered before admission, so that a newer connection which displaces this one can find it
    // by serial and close it.
    context->connections.add(serial, connection);
    const transport::PathInfo path = connection.current_path();
    log_line("connection_accepted " + state->label +
             " peer=" + transport::node_id_hex(connection.remote_node_id()) + " path=" + path_text(path));
    const std::string source = source_of(path);
    for (const std::uint64_t displaced : context->pending.admit(serial, source)) {
        log_line("auth_displaced conn=" + std::to_string(displaced) + " source=" + log_safe(source));
        count_refusal("displaced");
        // Goes through the registry because the displaced connection's state is not reachable from
        // here. Its own serve_connection then leaves the accept loop and settles its gate.
        context->connections.close(displaced, kCloseCrowded.code, kCloseCrowded.reason);
    }

    spawn(ex, watch_deadline(state), state->label);
    bool auth_stream_seen = false;
    for (;;) {
        auto stream = co_await connection.accept_bi();
        if (!stream) break;
        // Streams a stranger may hold are capped by the transport; one that frees them by resetting
        // them must not get more waiting here either.
        if (state->gate.state() == Access::Pending && ++state->streams_before_grant > kStreamsBeforeGrant) {
            // The count includes this stream and never goes down: stream number
            // kStreamsBeforeGrant is still served, the next one is dropped. Counting stops once
            // the gate is decided.
            drop_stream(*stream, kStreamNotAuthenticated);
            continue;
        }
        if (!auth_stream_seen && is_auth_stream(*stream)) {
            // Set before spawning, so authenticate runs at most once per connection.
            auth_stream_seen = true;
            spawn(ex, authenticate(state, std::move(stream).value()), state->label);
        } else {
            spawn(ex, serve_stream(state, std::move(stream).value()), state->label);
        }
    }
    decide(*state, Access::Refused);  // streams still waiting for a decision give up
    const transport::CloseInfo info = co_await connection.closed();
    log_line("connection_closed " + state->label + " " + close_text(info));
    // Removed last, so the registry can still reach the connection until it is fully closed.
    context->connections.remove(serial);
}

}  // namespace orvik::host
