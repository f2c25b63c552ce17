// Windows build only.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include "transport/interface_addresses.hpp"

namespace orvik::transport::detail {

std::vector<boost::asio::ip::address> interface_addresses() {
    std::vector<boost::asio::ip::address> out;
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
            add_interface_address(out, u->Address.lpSockaddr);
    }
    return out;
}

}  // namespace orvik::transport::detail
