#pragma once
// The machine's own interface addresses, offered to peers as direct-path candidates. The system
// is asked in linux/ or windows/.

#include <vector>

#include <boost/asio/ip/address.hpp>

struct sockaddr;

namespace orvik::transport::detail {

// Up interfaces' IPv4 addresses and IPv6 addresses other than link-local (those need a scope
// that means nothing to the peer). Empty when the system will not say.
std::vector<boost::asio::ip::address> interface_addresses();

// Adds one of the system's socket addresses to `out` by the rules above, once.
void add_interface_address(std::vector<boost::asio::ip::address>& out, const sockaddr* address);

}  // namespace orvik::transport::detail
