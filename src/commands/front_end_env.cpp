/*
 * Builds the connect options from their defaults and overrides only what the environment sets.
 */
#include "commands/front_end_env.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace orvik::commands {

session::ConnectOptions connect_options_from_env() {
    session::ConnectOptions options;
    if (const char* port = std::getenv("ORVIK_LAN_BEACON_PORT"); port != nullptr) {
        const long value = std::strtol(port, nullptr, 10);
        // Text without a leading number parses as 0 and keeps the default port, as 70000 does.
        if (value > 0 && value <= 65535) options.lan_beacon.port = static_cast<std::uint16_t>(value);
    }
    if (const char* list = std::getenv("ORVIK_CANDIDATE_ADDRESSES"); list != nullptr) {
        // Created before parsing, so a variable set to nothing yields an empty list, which differs
        // from no list.
        auto& addresses = options.paths.candidate_addresses.emplace();
        std::string_view rest(list);
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            boost::system::error_code ec;
            const auto a = boost::asio::ip::make_address(std::string(rest.substr(0, comma)), ec);
            // Entries that do not parse, such as the empty one in "a,,b", are skipped.
            if (!ec) addresses.push_back(a);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
    }
    return options;
}

}  // namespace orvik::commands
