/*
 * Serves the counters and a health check over HTTP, one request per connection. Binding opens the
 * socket and starting it spawns an accept loop, which in turn spawns one coroutine per connection.
 * The loop and the completion handlers share ownership of the state, so it outlives the listener
 * object for as long as they need it. Stopping closes the acceptor, which ends the loop but leaves
 * running answers alone.
 */
#include "host/metrics_listener.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "common/metrics_text.hpp"
#include "host/host_log.hpp"
#include "host/host_metrics.hpp"

namespace orvik::host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// Makes an awaited operation return its error code as part of the result instead of throwing.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// A scrape is one small request; a client that dawdles is dropped.
constexpr std::chrono::seconds kRequestTimeout{5};
constexpr std::size_t kMaxConcurrent = 8;

}  // namespace

struct MetricsListener::State {
    explicit State(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
    // Connections being answered now: raised before an answer is spawned and lowered by its
    // completion handler.
    std::size_t serving = 0;
};

namespace {

asio::awaitable<void> answer(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Set once and not renewed, so the read and the write share a single five-second deadline.
    stream.expires_after(kRequestTimeout);
    beast::flat_buffer buffer;
    // The parser accepts no body: a request that carries one ends in a read error and is dropped
    // without a response.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(8 * 1024);
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    if (read_error) co_return;
    const auto& request = parser.get();

    http::response<http::string_body> response;
    response.version(request.version());
    response.keep_alive(false);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    if (request.method() != http::verb::get) {
        response.result(http::status::method_not_allowed);
        response.body() = "method not allowed\n";
    } else if (request.target() == "/metrics") {
        response.result(http::status::ok);
        response.set(http::field::content_type, kMetricsContentType);
        response.body() = host_metrics_text(host_metrics());
    } else if (request.target() == "/health") {
        response.result(http::status::ok);
        response.body() = "ok\n";
    } else {
        response.result(http::status::not_found);
        response.body() = "not found\n";
    }
    // Sets Content-Length from the body, so it has to come after the body is final.
    response.prepare_payload();
    co_await http::async_write(stream, response, kNoThrow);
    boost::system::error_code ignored;
    // Tells the client that the response is complete; the socket itself closes when the stream is
    // destroyed.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<MetricsListener::State> state) {
    for (;;) {
        auto [ec, socket] = co_await state->acceptor.async_accept(kNoThrow);
        // Closing the acceptor completes the pending accept with an error, so this test must come
        // before the one that goes on after an error.
        if (!state->acceptor.is_open()) co_return;
        if (ec) continue;
        // At the limit a connection is still accepted and then closed at once, so it does not wait
        // in the queue.
        if (state->serving >= kMaxConcurrent) continue;  // the socket closes as it goes
        ++state->serving;
        // The handler runs whether the answer returned or threw, so the slot is given back either
        // way. Its copy of state keeps the counter alive after the listener is gone.
        asio::co_spawn(state->acceptor.get_executor(), answer(std::move(socket)),
                       [state](std::exception_ptr) { --state->serving; });
    }
}

}  // namespace

MetricsListener::MetricsListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

MetricsListener::~MetricsListener() {
    stop();
}

Result<std::unique_ptr<MetricsListener>> MetricsListener::bind(asio::io_context& io,
                                                               const tcp::endpoint& address) {
    if (!address.address().is_loopback()) {
        return Error("--metrics-listen needs a loopback address (127.0.0.1 or [::1]), got " +
                     address.address().to_string());
    }
    // Each step below runs only if the ones before it succeeded, so ec holds the first failure.
    auto state = std::make_shared<State>(io);
    boost::system::error_code ec;
    state->acceptor.open(address.protocol(), ec);
    // On Linux this lets a restarted agent bind while old connections on the port are still in
    // TIME_WAIT.
    if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) state->acceptor.bind(address, ec);
    if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return Error("cannot listen for metrics on " + address.address().to_string() + ":" +
                     std::to_string(address.port()) + ": " + ec.message());
    return std::unique_ptr<MetricsListener>(new MetricsListener(std::move(state)));
}

// If the listener was bound to port 0, this gives the port the system chose. On failure, such as
// after stop(), it returns a default endpoint.
tcp::endpoint MetricsListener::local_endpoint() const {
    boost::system::error_code ec;
    return state_->acceptor.local_endpoint(ec);
}

// Call it once after bind; the socket is already listening, so clients that connect earlier wait
// in the backlog.
void MetricsListener::start() {
    asio::co_spawn(state_->acceptor.get_executor(), accept_loop(state_), asio::detached);
}

// Can be called more than once, and the destructor calls it again.
void MetricsListener::stop() {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
}

}  // namespace orvik::host
