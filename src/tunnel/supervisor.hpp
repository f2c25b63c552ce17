#pragma once
// Watches a session's connection and brings it back after a loss, for as long as the session lives.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/async_sync.hpp"
#include "tunnel/host_link.hpp"
#include "tunnel/viewer_status.hpp"

namespace orvik::tunnel {

inline constexpr std::chrono::seconds kSupervisorEmptyPoll{2};
inline constexpr std::chrono::seconds kReconnectWait{3};

boost::asio::awaitable<void> run_supervisor(EndpointPtr endpoint, std::shared_ptr<HostLink> link,
                                            StatusRecordPtr status, std::shared_ptr<StopSignal> stop);

}  // namespace orvik::tunnel
