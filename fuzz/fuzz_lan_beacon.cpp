// Beacon datagrams from anyone on the LAN: never crash; a beacon that is accepted names a usable
// port, and the same port announced plainly is accepted alike.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tunnel/lan_beacon_text.hpp"

namespace {

constexpr std::string_view kHostId = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_lan_beacon: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view datagram(reinterpret_cast<const char*>(data), size);
    const auto port = orvik::tunnel::parse_lan_beacon(datagram, kHostId);
    if (!port) return 0;
    if (*port == 0) fail("port 0 accepted");
    if (datagram.find(kHostId) == std::string_view::npos) fail("accepted without the host id");
    if (datagram.find("OV1-LAN1") == std::string_view::npos) fail("accepted without the marker");
    const std::string plain = "OV1-LAN1 " + std::string(kHostId) + " " + std::to_string(*port);
    if (orvik::tunnel::parse_lan_beacon(plain, kHostId) != port) fail("the plain form reads otherwise");
    if (orvik::tunnel::parse_lan_beacon(datagram, std::string(64, 'a'))) fail("accepted for another host");
    return 0;
}
