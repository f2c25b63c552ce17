#pragma once
// Hosts announce "OV1-LAN1 <node id> <port>" on the LAN; a valid beacon adds a direct address.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "common/async_sync.hpp"
#include "tunnel/host_link.hpp"
#include "tunnel/lan_beacon_text.hpp"

namespace orvik::tunnel {

inline constexpr std::uint16_t kLanBeaconPort = 11234;
inline constexpr std::size_t kLanBeaconBufferBytes = 256;
inline constexpr const char* kLanBeaconEnv = "TUNNEL_LAN_BEACON";

// Where the listener binds. Tests move it off the well-known port so that runs don't collide.
struct LanBeaconSettings {
    boost::asio::ip::address_v4 address = boost::asio::ip::address_v4::any();
    std::uint16_t port = kLanBeaconPort;
};

// Also tells the endpoint, so a connect that is still waiting for an address can go ahead.
boost::asio::awaitable<void> run_lan_beacon_listener(std::shared_ptr<HostLink> link, EndpointPtr endpoint,
                                                     std::shared_ptr<StopSignal> stop,
                                                     LanBeaconSettings settings = {});

}  // namespace orvik::tunnel
