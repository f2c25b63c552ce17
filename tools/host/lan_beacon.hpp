#pragma once
// Announces the host on the local network: "OV1-LAN1 <node id> <port>" every few seconds.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

namespace orvik::host {

inline constexpr std::uint16_t kLanBeaconPort = 11234;
inline constexpr std::chrono::seconds kLanBeaconInterval{2};

std::string lan_beacon_text(const std::string& node_id_hex, std::uint16_t tunnel_port);

// Sends the beacon to `target` (a broadcast address turns on SO_BROADCAST) until cancelled.
// Send failures are logged once and retried at the next interval.
boost::asio::awaitable<void> send_lan_beacons(boost::asio::ip::udp::endpoint target, std::string text);

}  // namespace orvik::host
