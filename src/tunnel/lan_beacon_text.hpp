#pragma once
// The beacon datagram's text: "OV1-LAN1 <node id> <port>". Pure, so it can be fuzzed on its own.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvik::tunnel {

// The tunnel port a beacon names for `host_id`, or nullopt when the beacon is not valid for it.
std::optional<std::uint16_t> parse_lan_beacon(std::string_view datagram, std::string_view host_id);

}  // namespace orvik::tunnel
