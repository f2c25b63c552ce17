#pragma once
// Command-line parsing for orvik-host. Pure: no files, no network.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/error.hpp"
#include "transport/relay/relay_carrier.hpp"

namespace orvik::host {

// orvik-host --gateway ADDR:PORT [options]: run the host agent.
struct RunArgs {
    boost::asio::ip::tcp::endpoint gateway;
    std::optional<boost::asio::ip::udp::endpoint> listen;  // none: the transport's default sockets
    std::optional<std::filesystem::path> state_dir;
    std::vector<std::string> relays;
    // Addresses offered to viewers for a direct path; none given: every interface's.
    std::optional<std::vector<boost::asio::ip::address>> candidates;
    bool offer_observed = true;  // also the address the relay sees us at
    transport::RelayCarrier relay_carrier = transport::RelayCarrier::Auto;
    std::optional<std::string> name;  // display name offered in invitation links
    std::optional<std::chrono::milliseconds> idle_timeout;
    std::chrono::milliseconds auth_timeout{10'000};
    // LAN beacon target; nullopt with --no-beacon. Tests point it at a loopback port.
    std::optional<boost::asio::ip::udp::endpoint> beacon_target{
        boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::broadcast(), 11234)};
    // Loopback TCP address of the metrics listener; none: no listener.
    std::optional<boost::asio::ip::tcp::endpoint> metrics_listen;
};

// orvik-host credential issue [--ttl SECONDS] [--state-dir DIR] [--relay URL]... [--name NAME]
struct IssueArgs {
    std::optional<std::filesystem::path> state_dir;
    std::chrono::seconds ttl{30 * 24 * 3600};
    std::vector<std::string> relays;
    std::optional<std::string> name;
};

// orvik-host credential revoke ID [--state-dir DIR]
struct RevokeArgs {
    std::optional<std::filesystem::path> state_dir;
    std::string id;
};

// orvik-host credential list [--state-dir DIR]
struct ListArgs {
    std::optional<std::filesystem::path> state_dir;
};

// orvik-host service install [RUN OPTIONS] | uninstall | run [RUN OPTIONS]: the agent as a Windows
// service. install takes the options the service will run with (checked here, kept as given).
struct ServiceArgs {
    enum class Action { install, uninstall, run };
    Action action = Action::run;
    RunArgs run;  // install and run
};

struct HelpArgs {};
struct VersionArgs {};

using Command = std::variant<RunArgs, IssueArgs, RevokeArgs, ListArgs, ServiceArgs, HelpArgs, VersionArgs>;

// Options take their value as the next argument or after "=". Errors name the offending argument.
Result<Command> parse_args(const std::vector<std::string_view>& args);

std::string_view usage_text();

// "1.2.3.4:5", "[::1]:5": numeric addresses only, so a typo never turns into a DNS lookup.
Result<boost::asio::ip::tcp::endpoint> parse_tcp_endpoint(std::string_view text);
Result<boost::asio::ip::udp::endpoint> parse_udp_endpoint(std::string_view text);

}  // namespace orvik::host
