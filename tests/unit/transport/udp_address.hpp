#pragma once
// A UDP address written as text, for tables of cases.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace orvik::transport::detail {

inline boost::asio::ip::udp::endpoint ep(const char* address, unsigned short port) {
    return {boost::asio::ip::make_address(address), port};
}

}  // namespace orvik::transport::detail
