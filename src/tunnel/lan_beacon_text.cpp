/*
 * Splits a beacon into words, checks the marker and host id, and reads the third word as a port;
 * further words are ignored.
 */
#include "tunnel/lan_beacon_text.hpp"

#include "common/text.hpp"

namespace orvik::tunnel {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view word) {
    // One leading plus is accepted, so "+80" gives 80, while "+" alone is refused below.
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps value at 655359 or less, so a long digit string cannot
        // overflow it.
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<std::uint16_t> parse_lan_beacon(std::string_view datagram, std::string_view host_id) {
    const auto words = split_unicode_whitespace(datagram);
    if (words.size() < 3 || words[0] != "OV1-LAN1" || words[1] != host_id) return std::nullopt;
    return parse_port(words[2]);
}

}  // namespace orvik::tunnel
