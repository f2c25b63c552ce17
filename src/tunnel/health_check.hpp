/*
 * Declares the health probe with its request text, read sizes and reply deadline, so that callers
 * need only a link and an endpoint.
 */
#pragma once
// Proves the host's web gateway answers HTTP through the tunnel.

#include <chrono>
#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "tunnel/host_link.hpp"

namespace orvik::tunnel {

inline constexpr std::string_view kHealthRequest =
    "GET /host/health HTTP/1.1\r\nHost: viewer-health\r\nConnection: close\r\n\r\n";
inline constexpr std::size_t kHealthChunkBytes = 4096;
// A stopping point, not a hard cap: the last chunk read may carry the buffer past it.
inline constexpr std::size_t kHealthLimitBytes = 65536;
inline constexpr std::chrono::seconds kHealthDeadline{10};

boost::asio::awaitable<Status> check_host_health(HostLink& link, const EndpointPtr& endpoint);

}  // namespace orvik::tunnel
