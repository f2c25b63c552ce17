#include "transport/interface_addresses.hpp"

#ifdef _WIN32
#include <iphlpapi.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#endif

#include <algorithm>
#include <cstring>
#include <vector>

namespace orvik::transport::detail {

namespace {

using boost::asio::ip::address;

void add_sockaddr(std::vector<address>& out, const sockaddr* sa) {
    if (sa == nullptr) return;
    address a;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        boost::asio::ip::address_v4::bytes_type b{};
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
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
}

}  // namespace

std::vector<address> interface_addresses() {
    std::vector<address> out;
#ifdef _WIN32
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf(size);
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
    if (GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr, list,
                             &size) == ERROR_BUFFER_OVERFLOW) {
        buf.resize(size);
        list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
        if (GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr, list,
                                 &size) != NO_ERROR)
            return out;
    }
    for (auto* a = list; a != nullptr; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp) continue;
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next)
            add_sockaddr(out, u->Address.lpSockaddr);
    }
#else
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if ((i->ifa_flags & IFF_UP) == 0) continue;
        add_sockaddr(out, i->ifa_addr);
    }
    freeifaddrs(list);
#endif
    return out;
}

}  // namespace orvik::transport::detail
