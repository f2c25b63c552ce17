#pragma once
// The optional metrics listener of orvik-host: GET /metrics (Prometheus text) and GET /health on a
// loopback TCP address, for a monitoring agent on the same machine.

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"

namespace orvik::host {

class MetricsListener {
public:
    // Binds `address`; refuses an address that is not loopback, since the counters are nobody
    // else's business and the listener has no access control of its own.
    static Result<std::unique_ptr<MetricsListener>> bind(boost::asio::io_context& io,
                                                         const boost::asio::ip::tcp::endpoint& address);
    ~MetricsListener();
    MetricsListener(const MetricsListener&) = delete;
    MetricsListener& operator=(const MetricsListener&) = delete;

    boost::asio::ip::tcp::endpoint local_endpoint() const;
    void start();
    // Closes the listener; requests being answered finish on their own, each within its timeout.
    void stop();

    struct State;  // opaque: the accept loop's share

private:
    explicit MetricsListener(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace orvik::host
