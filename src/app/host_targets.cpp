/*
 * Decides from text alone, without resolving names, whether a page's request may go out and
 * whether a host name means this machine. The first check compares exact strings and the port. The
 * second lowers the name and sends it to the IPv6 reader or the name and IPv4 checks; the IPv6
 * reader reuses the IPv4 parser for dotted tails. A host that cannot be parsed counts as not
 * local.
 */
#include "app/host_targets.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace orvik::app {
namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

// One part of an IPv4 address the way inet_aton and browsers read it: decimal, 0x hexadecimal or
// 0-led octal.
std::optional<std::uint64_t> ipv4_part(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned base = 10;
    if (part.size() > 1 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
        if (part.empty()) return 0;  // "0x" alone is zero to a browser
    } else if (part.size() > 1 && part[0] == '0') {
        base = 8;
        // At least one character remains after the 0, so 010 reads as 8, while 08 fails the digit
        // check below.
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (const char c : part) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && lower(c) >= 'a' && lower(c) <= 'f') {
            digit = static_cast<unsigned>(lower(c) - 'a' + 10);
        } else {
            return std::nullopt;
        }
        if (digit >= base) return std::nullopt;
        value = value * base + digit;
        // Checked after every digit, so the value stays within 32 bits before the next
        // multiplication and the 64-bit arithmetic cannot wrap, however long the part is.
        if (value > 0xFFFFFFFFULL) return std::nullopt;
    }
    return value;
}

// "a", "a.b", "a.b.c" or "a.b.c.d" as one 32-bit address.
std::optional<std::uint32_t> ipv4_address(std::string_view host) {
    std::array<std::uint64_t, 4> parts{};
    std::size_t count = 0;
    while (true) {
        // Refuses a fifth part before it would be written past the array.
        if (count == parts.size()) return std::nullopt;
        const std::size_t dot = host.find('.');
        const auto part = ipv4_part(host.substr(0, dot));
        if (!part) return std::nullopt;
        parts[count++] = *part;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    std::uint64_t address = 0;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (parts[i] > 0xFF) return std::nullopt;
        // Leading parts fill one byte each from the top: in 127.1 the 127 lands in bits 24 to 31.
        address |= parts[i] << (8 * (3 - i));
    }
    const std::uint64_t last_limit = 0xFFFFFFFFULL >> (8 * (count - 1));
    if (parts[count - 1] > last_limit) return std::nullopt;
    return static_cast<std::uint32_t>(address | parts[count - 1]);
}

bool is_local_ipv4(std::uint32_t address) {
    return (address >> 24) == 127 || address == 0;
}

// The IPv6 loopback (::1), the unspecified address (::) and IPv4-mapped forms of local IPv4 ones.
bool is_local_ipv6(std::string_view host) {
    // Expand "::" into zero groups, then read eight 16-bit groups (a trailing IPv4 part counts as two).
    std::array<std::uint32_t, 8> groups{};
    const std::size_t gap = host.find("::");
    const auto read_groups = [](std::string_view text, std::array<std::uint32_t, 8>& out,
                                std::size_t& count) -> bool {
        count = 0;
        while (!text.empty()) {
            const std::size_t colon = text.find(':');
            const std::string_view group = text.substr(0, colon);
            if (group.find('.') != std::string_view::npos) {
                // A dotted tail must end the text and needs two free groups, hence at most six
                // before it.
                if (colon != std::string_view::npos || count > 6) return false;
                const auto v4 = ipv4_address(group);
                // ipv4_address also takes hexadecimal parts, which this character check keeps out
                // of an IPv6 tail.
                if (!v4 || group.find_first_not_of("0123456789.") != std::string_view::npos) return false;
                out[count++] = *v4 >> 16;
                out[count++] = *v4 & 0xFFFF;
                return true;
            }
            if (group.empty() || group.size() > 4 || count == 8) return false;
            std::uint32_t value = 0;
            for (const char c : group) {
                const char l = lower(c);
                if (l >= '0' && l <= '9') {
                    value = value * 16 + static_cast<std::uint32_t>(l - '0');
                } else if (l >= 'a' && l <= 'f') {
                    value = value * 16 + static_cast<std::uint32_t>(l - 'a' + 10);
                } else {
                    return false;
                }
            }
            out[count++] = value;
            if (colon == std::string_view::npos) break;
            text.remove_prefix(colon + 1);
            // Text left empty after a colon means a dangling single colon, as in "1:", which the
            // loop condition would otherwise accept.
            if (text.empty()) return false;
        }
        return true;
    };
    if (gap == std::string_view::npos) {
        std::size_t count = 0;
        if (!read_groups(host, groups, count) || count != 8) return false;
    } else {
        std::array<std::uint32_t, 8> head{}, tail{};
        std::size_t head_count = 0, tail_count = 0;
        // The gap must stand for at least one group, so the two sides hold seven at most. Either
        // side may be empty: "::" gives two counts of zero and all groups stay zero.
        if (!read_groups(host.substr(0, gap), head, head_count) ||
            !read_groups(host.substr(gap + 2), tail, tail_count) || head_count + tail_count > 7)
            return false;
        for (std::size_t i = 0; i < head_count; ++i) groups[i] = head[i];
        for (std::size_t i = 0; i < tail_count; ++i) groups[8 - tail_count + i] = tail[i];
    }
    for (std::size_t i = 0; i < 5; ++i) {
        if (groups[i] != 0) return false;
    }
    if (groups[5] == 0 && groups[6] == 0) return groups[7] <= 1;  // :: and ::1
    // ::ffff:a.b.c.d and the deprecated ::a.b.c.d
    if (groups[5] != 0xFFFF && groups[5] != 0) return false;
    // 7f00 and 1 join to 0x7F000001, whose top byte is 127.
    return is_local_ipv4((groups[6] << 16) | groups[7]);
}

}  // namespace

bool host_request_allowed(const TargetParts& target, std::optional<std::uint16_t> live_port) {
    if (target.scheme == "data") return true;
    if (target.scheme != "http" && target.scheme != "ws") return false;
    // live_port is tested first because two empty optionals compare equal: without it, an address
    // with no port would pass while the host is disconnected.
    return live_port && target.host == "127.0.0.1" && target.port == live_port;
}

bool is_local_machine_host(std::string_view host) {
    std::string name = lowered(host);
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        return is_local_ipv6(std::string_view(name).substr(1, name.size() - 2));
    // Takes IPv6 text that arrives without its brackets; no name or IPv4 form contains a colon.
    if (name.find(':') != std::string::npos) return is_local_ipv6(name);
    // Only one dot is removed. Left in place, it would give "127.0.0.1." an empty fifth part and
    // make the parser refuse it.
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) return false;
    if (name == "localhost" || name.ends_with(".localhost")) return true;
    const auto v4 = ipv4_address(name);
    return v4 && is_local_ipv4(*v4);
}

}  // namespace orvik::app
