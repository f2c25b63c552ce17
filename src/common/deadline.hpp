#pragma once
// Racing an operation against a timer: the loser is cancelled.

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvik {

namespace detail {

template <class T>
boost::asio::awaitable<std::optional<T>> race_timer(std::chrono::steady_clock::duration limit,
                                                    boost::asio::awaitable<T> operation) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto outcome = co_await (std::move(operation) ||
                             timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
}

}  // namespace detail

// The operation's result, or nullopt when `limit` passed first (the operation is then cancelled).
// The race runs on a strand: on a pooled context its two branches would otherwise run on two
// threads at once, and the group's cancellation is not safe across threads.
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit,
                                                boost::asio::awaitable<T> operation) {
    const boost::asio::any_io_executor strand =
        boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    auto raced = detail::race_timer(limit, std::move(operation));
    co_return co_await boost::asio::co_spawn(strand, std::move(raced), boost::asio::use_awaitable);
}

}  // namespace orvik
