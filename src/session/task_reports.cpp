/*
 * Builds the callbacks through which a session's tasks report; each holds its own reference to the
 * status record, which therefore outlives the session's removal from the registry.
 */
#include "session/task_reports.hpp"

#include "log/event_log.hpp"
#include "persistence/preferences.hpp"
#include "session/status_wording.hpp"

namespace orvik::session {

tunnel::LinkEventSink link_event_sink(StatusRecordPtr status) {
    return [status = std::move(status)](const tunnel::LinkEvent& event) { apply_link_event(*status, event); };
}

tunnel::PathChangeSink path_change_sink(StatusRecordPtr status, std::string host_node_id) {
    return [status = std::move(status),
            host = std::move(host_node_id)](const std::optional<tunnel::PathClass>& path) {
        write_log_line("transport_path host_node_id=" + host + " path=" + path_text(path));
        if (!path) return;
        const std::string kind = path_kind_text(path->kind);
        status->update([&](ViewerStatus& s) {
            s.transportKind = kind;
            s.transportDetail = path->detail;
            // Runs under the record's lock, which is not recursive, so this call must not read or
            // update the same record.
            if (s.port) persistence::update_recent_transport(host, *s.port, kind);
        });
    };
}

}  // namespace orvik::session
