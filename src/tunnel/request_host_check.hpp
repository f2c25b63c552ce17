#pragma once
// Which browser requests the local proxy serves: only those addressed to this loopback port. A web
// page elsewhere can point its own name at 127.0.0.1; its requests then carry that name in Host
// and must not reach the host through the tunnel. Pure text checks, no I/O.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::tunnel {

// The first request head must fit here and arrive within the deadline.
inline constexpr std::size_t kRequestHeadLimit = 16 * 1024;
inline constexpr std::chrono::seconds kRequestHeadDeadline{10};

enum class HeadVerdict {
    Incomplete,  // no blank line yet, still within the limit: read more
    Allowed,
    Refused,
};

// Looks at what the browser sent so far on a fresh connection. Bytes after the head are ignored.
HeadVerdict check_request_head(std::string_view received, std::uint16_t proxy_port);

// A Host value (or an absolute target's authority): 127.0.0.1, localhost or [::1], any letter case,
// with the proxy's port (no port means 80).
bool is_local_authority(std::string_view authority, std::uint16_t proxy_port);

// The whole answer to a refused request; the connection is closed after it.
std::string misdirected_request_response();

}  // namespace orvik::tunnel
