#pragma once
// Connections the viewer closed whose CONNECTION_CLOSE may not have gone out yet. A front end on
// its way out waits for them, within a deadline, instead of sleeping a fixed time.

#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "transport/endpoint.hpp"

namespace orvik::session {

class ClosingConnections {
public:
    // Any thread; `connection` was just closed. Ones whose closing period is over are forgotten.
    void add(transport::Connection connection);
    // Completes once every connection added so far has sent its close, or once `limit` passed;
    // true when every close went out in time. Callers at once all wait for the same closes.
    boost::asio::awaitable<bool> wait_sent(std::chrono::steady_clock::duration limit);

private:
    std::mutex mutex_;
    std::vector<transport::Connection> connections_;
};

}  // namespace orvik::session
