#pragma once
// Asynchronous lock and stop signal for coroutines on a multi-threaded runtime. Both are built on
// Asio's thread-safe channels: waiting never blocks a thread, and both honour cancellation.

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace orvik {

// A lock with one holder whose waiters queue in order. lock() completes with a guard that unlocks
// when destroyed; a cancelled lock() completes with an empty guard.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }
        explicit operator bool() const { return owner_ != nullptr; }
        void release() {
            if (owner_ != nullptr) std::exchange(owner_, nullptr)->unlock();
        }

    private:
        AsyncMutex* owner_ = nullptr;
    };

    explicit AsyncMutex(boost::asio::any_io_executor executor) : slot_(std::move(executor), 1) {}

    boost::asio::awaitable<Guard> lock() {
        // The one-slot buffer is the token: a full buffer means the lock is held.
        auto [ec] = co_await slot_.async_send(boost::system::error_code{},
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return ec ? Guard() : Guard(this);
    }

private:
    void unlock() {
        slot_.try_receive([](boost::system::error_code) {});
    }

    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

// Fires once; every present and future wait() completes then. Safe to trigger from any thread.
class StopSignal {
public:
    explicit StopSignal(boost::asio::any_io_executor executor) : channel_(std::move(executor)) {}

    void trigger() { channel_.close(); }
    bool triggered() const { return !channel_.is_open(); }

    // Completes when the signal fires (or when the wait itself is cancelled).
    boost::asio::awaitable<void> wait() {
        co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

private:
    // Nothing is ever sent: closing the channel is the broadcast.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace orvik
