#pragma once
// Opening authenticated streams to the host, one at a time per host.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "tunnel/host_link.hpp"

namespace orvik::tunnel {

// A host that accepts a stream but never answers must not hold the connect gate forever: opening a
// stream and authenticating on it must finish within this time (connecting has its own 40 s).
inline constexpr std::chrono::seconds kStreamOpenDeadline{15};

// Connects if needed, opens a bidirectional stream and, on the first stream of each connection,
// presents the access credential. Callers are served one after the other.
boost::asio::awaitable<Result<transport::BiStream>> open_host_stream(HostLink& link,
                                                                     const EndpointPtr& endpoint);

// The request bytes: 0x01, the credential length (16-bit big-endian), the credential.
std::string auth_request(const std::string& credential);

}  // namespace orvik::tunnel
