#pragma once
// Letting a loopback listener take its port back quickly.

#include <boost/asio/ip/tcp.hpp>

namespace orvik::platform {

// A browser connection of the previous session may still sit in TIME_WAIT on the port; a quick
// reconnect should get the same port back. Best effort: set before bind, failures ignored.
void allow_quick_rebind(boost::asio::ip::tcp::acceptor& listener);

}  // namespace orvik::platform
