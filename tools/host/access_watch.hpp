#pragma once
// Ends granted connections whose credential has been revoked, removed or has expired since.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "host/connection_handler.hpp"

namespace orvik::host {

// One look at the store for the connections granted so far; closes those it no longer allows.
// Returns false when the store could not be read (the connections are kept then).
bool recheck_access(HostContext& context, std::uint64_t now);

// Rechecks every context->access_recheck, at context->unix_now(), until cancelled.
boost::asio::awaitable<void> watch_access(std::shared_ptr<HostContext> context);

}  // namespace orvik::host
