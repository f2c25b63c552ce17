#pragma once
// Where a session's tasks report to: the status record, the event log and the recent connections.

#include <string>

#include "session/viewer_status.hpp"
#include "tunnel/path_monitor.hpp"
#include "tunnel/supervisor.hpp"

namespace orvik::session {

tunnel::LinkEventSink link_event_sink(StatusRecordPtr status);

// Logs the change, then records the kind and detail of a known path on the status and, once the session
// has a port, as the recent connection's last transport kind. No path leaves the status as it was.
tunnel::PathChangeSink path_change_sink(StatusRecordPtr status, std::string host_node_id);

}  // namespace orvik::session
