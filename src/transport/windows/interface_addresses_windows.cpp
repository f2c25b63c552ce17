// Windows build only.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include "transport/interface_addresses.hpp"

namespace orvik::transport::detail {

std::vector<boost::asio::ip::address> interface_addresses() {
    std::vector<boost::asio::ip::address> out;
    constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    // Starts as an overflow so that the loop condition lets the first attempt run.
    ULONG status = ERROR_BUFFER_OVERFLOW;
    // The list may grow between the calls that size it and fill it.
    for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buf.resize(size);
        // On overflow the call stores the size it needs in size, and the next round resizes buf to
        // that.
        status = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                      reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    // Any failure gives an empty list, including a fourth overflow in a row.
    if (status != NO_ERROR) return out;
    // The entries and the addresses they point to lie inside buf, so buf must stay alive and
    // unresized during the walk.
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
    for (auto* a = list; a != nullptr; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp) continue;
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next)
            add_interface_address(out, u->Address.lpSockaddr);
    }
    return out;
}

}  // namespace orvik::transport::detail
