#pragma once
// A spawned background task that can be aborted from any thread without waiting for it.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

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

    // The task runs on a strand of its own: the branches of an `a || b` (the abort race here, and
    // any inside the task) would otherwise run on two threads of a pooled context at once, and a
    // group's cancellation is not safe across threads (a test's listener crashed on it).
    static TaskHandle spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task) {
        const boost::asio::any_io_executor strand = boost::asio::make_strand(executor);
        TaskHandle handle;
        handle.abort_ = std::make_shared<StopSignal>(strand);
        boost::asio::co_spawn(strand, race(std::move(task), handle.abort_), boost::asio::detached);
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
