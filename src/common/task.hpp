#pragma once
// A spawned background task that can be aborted from any thread without waiting for it.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/async_sync.hpp"

namespace orvik {

class TaskHandle {
public:
    TaskHandle() = default;
    // Cancels the task at its next suspension point; returns at once.
    void abort() const {
        if (abort_) abort_->trigger();
    }
    bool valid() const { return abort_ != nullptr; }

    static TaskHandle spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task) {
        using namespace boost::asio::experimental::awaitable_operators;
        TaskHandle handle;
        handle.abort_ = std::make_shared<StopSignal>(executor);
        boost::asio::co_spawn(executor, race(std::move(task), handle.abort_), boost::asio::detached);
        return handle;
    }

private:
    static boost::asio::awaitable<void> race(boost::asio::awaitable<void> task,
                                             std::shared_ptr<StopSignal> abort) {
        using namespace boost::asio::experimental::awaitable_operators;
        co_await (std::move(task) || abort->wait());
    }

    std::shared_ptr<StopSignal> abort_;
};

}  // namespace orvik
