/*
 * Reads a viewer's access request from a stream under a deadline. read_auth_request races the
 * parsing coroutine against a timer, and whichever finishes first decides the AuthRequest that
 * comes back. Failures are reported through its outcome and detail, so the caller has one value to
 * switch on.
 */
#include "host/auth_exchange.hpp"

#include <array>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/access_request.hpp"
#include "host/protocol.hpp"

namespace orvik::host {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Reads exactly what the parser asks for, into a buffer the size of the largest request: the bytes
// after the request belong to the viewer's own traffic and stay in the stream.
asio::awaitable<AuthRequest> read_request(transport::RecvStream& recv) {
    AccessRequestParser parser;
    std::array<std::uint8_t, kMaxCredentialBytes> buffer{};
    while (parser.state() == AccessRequestParser::State::NeedMore) {
        // Each round overwrites the start of the buffer, so the parser has to keep whatever it
        // needs from a part when it is fed.
        const auto part = std::span(buffer).first(parser.wanted());
        if (auto st = co_await recv.read_exact(part); !st) {
            parser.cut_short(st.error().text());
            break;
        }
        parser.feed(part);
    }
    buffer.fill(0);
    AuthRequest request;
    if (parser.state() == AccessRequestParser::State::Complete) {
        request.outcome = AuthRequest::Outcome::Ok;
        request.credential = std::move(parser.credential());
    } else {
        // The outcome stays at its default, Malformed, whether the bytes were wrong or the read
        // failed; only the detail tells them apart.
        request.detail = parser.detail();
    }
    co_return request;
}

}  // namespace

asio::awaitable<AuthRequest> read_auth_request(transport::RecvStream& recv,
                                               std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // The operator cancels the loser and waits for it to end, so read_request no longer touches
    // recv once this function goes on.
    auto first = co_await (read_request(recv) || timer.async_wait(asio::use_awaitable));
    if (auto* request = std::get_if<0>(&first)) co_return std::move(*request);
    AuthRequest timed_out;
    timed_out.outcome = AuthRequest::Outcome::TimedOut;
    timed_out.detail = "no complete request before the deadline";
    co_return timed_out;
}

}  // namespace orvik::host
