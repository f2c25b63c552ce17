#pragma once
// How a node reaches its relays: UDP datagrams first with TCP/TLS behind them (auto), or one alone.

#include <optional>
#include <string_view>

namespace orvik::transport {

enum class RelayCarrier { Auto, Udp, Tcp };

inline constexpr std::string_view relay_carrier_name(RelayCarrier carrier) {
    switch (carrier) {
        case RelayCarrier::Udp:
            return "udp";
        case RelayCarrier::Tcp:
            return "tcp";
        case RelayCarrier::Auto:
            break;
    }
    return "auto";
}

// "auto", "udp" or "tcp".
inline std::optional<RelayCarrier> parse_relay_carrier(std::string_view text) {
    if (text == "auto") return RelayCarrier::Auto;
    if (text == "udp") return RelayCarrier::Udp;
    if (text == "tcp") return RelayCarrier::Tcp;
    return std::nullopt;
}

}  // namespace orvik::transport
