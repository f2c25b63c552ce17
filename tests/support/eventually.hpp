#pragma once
// Waiting for a condition the test can only observe by looking, instead of waiting a fixed time.

#include <chrono>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvik::test {

inline constexpr std::chrono::milliseconds kPollStep{10};

// True as soon as pred() holds; false once `timeout` passed without it. Blocks the calling thread,
// so pred must not need that thread to become true.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

// The same inside a coroutine: the executor keeps running between looks. pred returns bool or
// awaitable<bool>.
template <class Pred>
boost::asio::awaitable<bool> eventually_async(Pred pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        bool ok = false;
        if constexpr (std::is_same_v<decltype(pred()), bool>) {
            ok = pred();
        } else {
            ok = co_await pred();
        }
        if (ok) co_return true;
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        timer.expires_after(kPollStep);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace orvik::test
