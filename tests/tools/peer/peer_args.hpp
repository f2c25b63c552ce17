#pragma once
// Command line of orvik-peer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "common/error.hpp"
#include "transport/node_id.hpp"
#include "transport/relay/relay_carrier.hpp"

namespace orvik::peer {

struct PeerArgs {
    enum class Mode { Serve, Dial } mode = Mode::Serve;
    std::optional<std::filesystem::path> key_file;       // serve: required
    std::optional<boost::asio::ip::udp::endpoint> bind;  // serve: required
    std::vector<std::string> relays;                     // serve: home relays; dial: the NodeAddr's
    std::vector<boost::asio::ip::udp::endpoint> direct;  // dial
    std::vector<boost::asio::ip::address> candidates;    // empty with --no-candidates
    bool offer_observed = true;
    transport::RelayCarrier relay_carrier = transport::RelayCarrier::Auto;
    std::string alpn = "orvik-peer";
    std::optional<transport::NodeId> node;              // dial: required
    std::uint64_t bytes = 0;                            // dial: echo transfer size
    std::uint64_t rate = 0;                             // dial: bytes per second, 0 = as fast as it goes
    std::uint64_t seed = 1;                             // dial: picks the transfer's byte pattern
    std::chrono::milliseconds hold{0};                  // dial: time kept open after the transfer
    std::chrono::milliseconds connect_timeout{20'000};  // dial
};

// nullopt for --help.
Result<std::optional<PeerArgs>> parse_peer_args(const std::vector<std::string_view>& args);
const char* peer_usage();

std::string endpoint_text(const boost::asio::ip::udp::endpoint& ep);

}  // namespace orvik::peer
