#pragma once
// Watches a session's connection and brings it back after a loss, for as long as the session lives.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/async_sync.hpp"
#include "tunnel/host_link.hpp"

namespace orvik::tunnel {

inline constexpr std::chrono::seconds kSupervisorEmptyPoll{2};
inline constexpr std::chrono::seconds kReconnectWait{3};

// What the supervisor saw; the session puts it into words on its status record.
struct LinkEvent {
    enum class Kind { lost, attempt_failed, restored };
    Kind kind = Kind::lost;
    std::string failure;                // attempt_failed: the outermost error message
    std::uint32_t reconnect_count = 0;  // restored: reconnections of this session so far (saturating)
};
using LinkEventSink = std::function<void(const LinkEvent&)>;

// Reports a loss after its connection_lost line, a failed attempt and a restore before theirs.
boost::asio::awaitable<void> run_supervisor(EndpointPtr endpoint, std::shared_ptr<HostLink> link,
                                            LinkEventSink report, std::shared_ptr<StopSignal> stop);

}  // namespace orvik::tunnel
