#pragma once
// Runs a coroutine on a runtime and blocks the test until it finishes.

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "common/runtime.hpp"

namespace orvik::test {

template <class T>
T run_on(Runtime& runtime, boost::asio::awaitable<T> task,
         std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::promise<T> done;
    auto future = done.get_future();
    auto wrapper = [&done](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<void> {
        done.set_value(co_await std::move(inner));
    };
    boost::asio::co_spawn(runtime.executor(), wrapper(std::move(task)), [&done](std::exception_ptr failure) {
        if (failure) done.set_exception(failure);
    });
    if (future.wait_for(limit) != std::future_status::ready)
        throw std::runtime_error("task did not finish in time");
    return future.get();
}

inline void run_on(Runtime& runtime, boost::asio::awaitable<void> task,
                   std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::promise<void> done;
    auto future = done.get_future();
    boost::asio::co_spawn(runtime.executor(), std::move(task), [&done](std::exception_ptr failure) {
        if (failure) {
            done.set_exception(failure);
        } else {
            done.set_value();
        }
    });
    if (future.wait_for(limit) != std::future_status::ready)
        throw std::runtime_error("task did not finish in time");
    future.get();
}

}  // namespace orvik::test
