#pragma once
// The machine's own interface addresses, offered to peers as direct-path candidates.

#include <vector>

#include <boost/asio/ip/address.hpp>

namespace orvik::transport::detail {

// Up interfaces' IPv4 addresses and IPv6 addresses other than link-local (those need a scope
// that means nothing to the peer). Empty when the system will not say.
std::vector<boost::asio::ip::address> interface_addresses();

}  // namespace orvik::transport::detail
