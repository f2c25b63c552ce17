#pragma once
// What the controller keeps per connected host.

#include <memory>

#include "common/async_sync.hpp"
#include "common/task.hpp"
#include "session/viewer_status.hpp"
#include "tunnel/host_link.hpp"

namespace orvik::session {

struct TunnelSession {
    StatusRecordPtr status;
    std::shared_ptr<StopSignal> stop;
    TaskHandle proxy_listener;
    TaskHandle path_monitor;
    TaskHandle supervisor;
    TaskHandle lan_beacon;
    tunnel::EndpointPtr endpoint;
    std::shared_ptr<tunnel::HostLink> link;
};

using TunnelSessionPtr = std::shared_ptr<TunnelSession>;

// Stop signal, close the connection with "viewer disconnect", abort the four tasks; never waits.
// Returns the connection it closed (empty when there was none), for a caller that waits for its close.
transport::Connection stop_session(TunnelSession& session);

}  // namespace orvik::session
