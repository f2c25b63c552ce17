#pragma once
// Runs a coroutine on a runtime and blocks the test until it finishes.

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "common/runtime.hpp"

namespace orvik::test {

// The promise is shared with the coroutine: when the test gives up waiting, the task may still
// finish later and must not write into a frame of the test that is gone by then.
template <class T>
T run_on(Runtime& runtime, boost::asio::awaitable<T> task,
         std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto done = std::make_shared<std::promise<T>>();
    auto future = done->get_future();
    auto wrapper = [](std::shared_ptr<std::promise<T>> promise,
                      boost::asio::awaitable<T> inner) -> boost::asio::awaitable<void> {
        promise->set_value(co_await std::move(inner));
    };
    boost::asio::co_spawn(runtime.executor(), wrapper(done, std::move(task)),
                          [done](std::exception_ptr failure) {
                              if (failure) done->set_exception(failure);
                          });
    if (future.wait_for(limit) != std::future_status::ready)
        throw std::runtime_error("task did not finish in time");
    return future.get();
}

inline void run_on(Runtime& runtime, boost::asio::awaitable<void> task,
                   std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    boost::asio::co_spawn(runtime.executor(), std::move(task), [done](std::exception_ptr failure) {
        if (failure) {
            done->set_exception(failure);
        } else {
            done->set_value();
        }
    });
    if (future.wait_for(limit) != std::future_status::ready)
        throw std::runtime_error("task did not finish in time");
    future.get();
}

}  // namespace orvik::test
