/*
 * Turns one system socket address into an Asio address and appends it to the caller's list,
 * skipping null, other families, IPv6 link-local and repeats.
 */
#include "transport/interface_addresses.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/asio/detail/socket_types.hpp>

namespace orvik::transport::detail {

using boost::asio::ip::address;

void add_interface_address(std::vector<address>& out, const sockaddr* sa) {
    if (sa == nullptr) return;
    address a;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        boost::asio::ip::address_v4::bytes_type b{};
        // Both sides hold the address in network byte order, so the bytes are copied without a
        // swap.
        std::memcpy(b.data(), &in->sin_addr, b.size());
        a = boost::asio::ip::address_v4(b);
    } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        boost::asio::ip::address_v6::bytes_type b{};
        std::memcpy(b.data(), &in6->sin6_addr, b.size());
        const boost::asio::ip::address_v6 v6(b);
        if (v6.is_link_local()) return;
        a = v6;
    } else {
        return;
    }
    // A linear search is enough for a list this short, and it keeps the order in which addresses
    // were first seen.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
}

}  // namespace orvik::transport::detail
