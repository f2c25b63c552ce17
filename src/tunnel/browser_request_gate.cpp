#include "tunnel/browser_request_gate.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "log/event_log.hpp"
#include "tunnel/request_host_check.hpp"

namespace orvik::tunnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// After the refusal the browser's unread bytes are drained briefly, so that closing does not
// reset the connection before the browser has read the answer.
constexpr std::chrono::seconds kRefusalLinger{2};
constexpr std::size_t kRefusalDrainBytes = 64 * 1024;

asio::awaitable<void> refuse(tcp::socket& browser) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kRefusalLinger);
    const std::string answer = misdirected_request_response();
    auto written =
        co_await (asio::async_write(browser, asio::buffer(answer), kNoThrow) || timer.async_wait(kNoThrow));
    boost::system::error_code ignored;
    if (written.index() == 0 && !std::get<0>(std::get<0>(written))) {
        browser.shutdown(tcp::socket::shutdown_send, ignored);
        std::array<char, 4096> sink{};
        for (std::size_t drained = 0; drained < kRefusalDrainBytes;) {
            auto read = co_await (browser.async_read_some(asio::buffer(sink), kNoThrow) ||
                                  timer.async_wait(kNoThrow));
            if (read.index() == 1) break;
            auto [ec, n] = std::get<0>(read);
            if (ec || n == 0) break;
            drained += n;
        }
    }
    browser.close(ignored);
}

}  // namespace

asio::awaitable<std::optional<std::string>> admit_browser_request(tcp::socket& browser,
                                                                  const std::string& host_id_text) {
    boost::system::error_code ec;
    const auto local = browser.local_endpoint(ec);
    if (ec) co_return std::nullopt;

    asio::steady_timer deadline(co_await asio::this_coro::executor, kRequestHeadDeadline);
    std::string received;
    std::array<char, 4096> chunk{};
    for (;;) {
        switch (check_request_head(received, local.port())) {
            case HeadVerdict::Allowed:
                co_return received;
            case HeadVerdict::Refused:
                write_log_line("proxy_request_refused host_node_id=" + host_id_text + " reason=host");
                co_await refuse(browser);
                co_return std::nullopt;
            case HeadVerdict::Incomplete:
                break;
        }
        // The head has usually arrived by the time the connection is accepted: take it without a
        // timer and a trip through the event loop.
        if (browser.non_blocking()) {
            const std::size_t n = browser.read_some(asio::buffer(chunk), ec);
            if (!ec) {
                received.append(chunk.data(), n);
                continue;
            }
            if (ec != asio::error::would_block) co_return std::nullopt;
        }
        auto read = co_await (browser.async_read_some(asio::buffer(chunk), kNoThrow) ||
                              deadline.async_wait(kNoThrow));
        if (read.index() == 1) {
            // A browser may open a connection early and leave it unused; it copes with our closing it.
            boost::system::error_code ignored;
            browser.close(ignored);
            co_return std::nullopt;
        }
        auto [read_error, n] = std::get<0>(read);
        if (read_error || n == 0) co_return std::nullopt;
        received.append(chunk.data(), n);
    }
}

}  // namespace orvik::tunnel
