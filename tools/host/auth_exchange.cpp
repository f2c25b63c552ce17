#include "host/auth_exchange.hpp"

#include <array>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/protocol.hpp"

namespace orvik::host {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<AuthRequest> read_request(transport::RecvStream& recv) {
    AuthRequest request;
    std::array<std::uint8_t, kAuthHeaderBytes> header{};
    if (auto st = co_await recv.read_exact(header); !st) {
        request.detail = "request cut short: " + st.error().text();
        co_return request;
    }
    auto length = parse_auth_header(header);
    if (!length) {
        request.detail = length.error().text();
        co_return request;
    }
    std::vector<std::uint8_t> credential(*length);
    if (auto st = co_await recv.read_exact(credential); !st) {
        request.detail =
            "credential of " + std::to_string(*length) + " bytes cut short: " + st.error().text();
        co_return request;
    }
    request.outcome = AuthRequest::Outcome::Ok;
    request.credential.assign(credential.begin(), credential.end());
    co_return request;
}

}  // namespace

asio::awaitable<AuthRequest> read_auth_request(transport::RecvStream& recv,
                                               std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto first = co_await (read_request(recv) || timer.async_wait(asio::use_awaitable));
    if (auto* request = std::get_if<0>(&first)) co_return std::move(*request);
    AuthRequest timed_out;
    timed_out.outcome = AuthRequest::Outcome::TimedOut;
    timed_out.detail = "no complete request before the deadline";
    co_return timed_out;
}

}  // namespace orvik::host
