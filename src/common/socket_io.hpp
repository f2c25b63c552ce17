#pragma once
// TCP socket steps for copy loops that run on a busy executor: each tries the non-blocking call
// first (the socket is usually ready, and one system call then replaces a trip through the event
// loop), and a meter makes a loop that never waits step back now and then.

#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace orvik {

using IoResult = std::tuple<boost::system::error_code, std::size_t>;

// Writes all of `data`; the count says how much went when the error is set. The immediate
// attempt needs the socket in non-blocking mode, otherwise the loop waits as usual.
inline boost::asio::awaitable<IoResult> write_fully(boost::asio::ip::tcp::socket& to,
                                                    std::span<const std::uint8_t> data) {
    namespace asio = boost::asio;
    std::size_t now = 0;
    if (to.non_blocking()) {
        boost::system::error_code ec;
        now = to.write_some(asio::buffer(data.data(), data.size()), ec);
        if ((!ec && now == data.size()) || (ec && ec != asio::error::would_block))
            co_return IoResult{ec, now};
    }
    auto [ec, later] = co_await asio::async_write(to, asio::buffer(data.data() + now, data.size() - now),
                                                  asio::as_tuple(asio::use_awaitable));
    co_return IoResult{ec, now + later};
}

inline boost::asio::awaitable<IoResult> read_some_now(boost::asio::ip::tcp::socket& from,
                                                      std::span<std::uint8_t> buffer) {
    namespace asio = boost::asio;
    if (from.non_blocking()) {
        boost::system::error_code ec;
        const std::size_t n = from.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
        if (ec != asio::error::would_block) co_return IoResult{ec, n};
    }
    co_return co_await from.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                            asio::as_tuple(asio::use_awaitable));
}

// A loop whose every call completes at once would hold its strand, and with it the packets that
// carry its bytes: after kYieldBytes it goes to the back of the executor's queue once.
struct YieldMeter {
    static constexpr std::size_t kYieldBytes = 128 * 1024;
    std::size_t since = 0;

    boost::asio::awaitable<void> add(std::size_t n) {
        since += n;
        if (since < kYieldBytes) co_return;
        since = 0;
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
};

}  // namespace orvik
