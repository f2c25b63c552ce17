/*
 * Walks the getifaddrs list and passes each address of an interface that is up to
 * add_interface_address(), which filters it; a failed query gives an empty list.
 */
#include <ifaddrs.h>
#include <net/if.h>

#include "transport/interface_addresses.hpp"

namespace orvik::transport::detail {

std::vector<boost::asio::ip::address> interface_addresses() {
    std::vector<boost::asio::ip::address> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if ((i->ifa_flags & IFF_UP) == 0) continue;
        add_interface_address(out, i->ifa_addr);
    }
    freeifaddrs(list);
    return out;
}

}  // namespace orvik::transport::detail
