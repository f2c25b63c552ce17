#pragma once
// Where a host's page may reach, decided on the parts of an address alone (Qt-free, tested alone).
// Its requests go to its host's live proxy origin and nowhere else: a port that another host gets
// after this one ended must not answer this page. A link it hands to the desktop's browser must not
// name this machine: that browser's request would carry no page's marks and pass any proxy's gate.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvik::app {

// An address as the web view parsed it: scheme and host in lower case, port as given (nullopt: the
// scheme's own).
struct TargetParts {
    std::string_view scheme;
    std::string_view host;
    std::optional<std::uint16_t> port;
};

// A request of a host's page, given its host's live proxy port (nullopt: the host is not connected).
// Plain HTTP or WebSocket to 127.0.0.1 at that port, or a data: address, which never leaves the page.
bool host_request_allowed(const TargetParts& target, std::optional<std::uint16_t> live_port);

// 127.0.0.0/8, localhost and its subdomains, the IPv6 loopback and the unspecified addresses, in
// the forms a browser reads them (bracketed IPv6, a trailing dot, IPv4-mapped IPv6, and the short,
// octal, hexadecimal and single-number IPv4 forms).
bool is_local_machine_host(std::string_view host);

}  // namespace orvik::app
