#pragma once
// Relaying one authenticated stream to its own TCP connection to the web gateway.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "transport/endpoint.hpp"

namespace orvik::host {

// Connects to `gateway` (TCP_NODELAY) and copies bytes both ways until both directions have ended.
// A FIN from the viewer becomes a TCP half-close and the gateway's EOF becomes a FIN. A failure in
// either direction resets the stream, stops its receive side and aborts the TCP connection. A
// gateway that cannot be reached gets the stream finished without data and its receive side
// stopped. Failures are logged with `label`. Never throws.
boost::asio::awaitable<void> relay_to_gateway(transport::BiStream stream,
                                              boost::asio::ip::tcp::endpoint gateway, std::string label);

}  // namespace orvik::host
