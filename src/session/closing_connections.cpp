#include "session/closing_connections.hpp"

#include <algorithm>
#include <utility>

#include "common/deadline.hpp"

namespace orvik::session {

namespace asio = boost::asio;

namespace {

// Each connection's CONNECTION_CLOSE has left the process: written to the socket, or to the
// relay its path goes through.
asio::awaitable<bool> all_ended(std::vector<transport::Connection> connections) {
    for (auto& connection : connections) co_await connection.close_sent();
    co_return true;
}

}  // namespace

void ClosingConnections::add(transport::Connection connection) {
    if (!connection) return;
    std::lock_guard lock(mutex_);
    std::erase_if(connections_, [](const transport::Connection& c) { return c.is_closed(); });
    connections_.push_back(std::move(connection));
}

asio::awaitable<bool> ClosingConnections::wait_sent(std::chrono::steady_clock::duration limit) {
    // A copy, not a hand-over: a second caller (two ways out at once) waits for the same closes
    // instead of finding nothing left and going at once.
    std::vector<transport::Connection> waiting;
    {
        std::lock_guard lock(mutex_);
        waiting = connections_;
    }
    if (waiting.empty()) co_return true;
    co_return (co_await within(limit, all_ended(std::move(waiting)))).has_value();
}

}  // namespace orvik::session
