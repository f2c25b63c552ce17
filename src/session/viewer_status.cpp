/*
 * Converts a status to the JSON object the pages read, with one key for each field of
 * ViewerStatus.
 */
#include "session/viewer_status.hpp"

namespace orvik::session {

std::string_view phase_name(Phase phase) {
    switch (phase) {
        case Phase::connecting:
            return "connecting";
        case Phase::connected:
            return "connected";
        case Phase::reconnecting:
            return "reconnecting";
        case Phase::idle:
            break;
    }
    return "idle";
}

Json to_json(const ViewerStatus& s) {
    Json j = Json::object();
    // The fixed English name is for code to compare, while phaseLabel carries the wording for
    // display.
    j["phase"] = std::string(phase_name(s.phase));
    j["phaseLabel"] = s.phaseLabel;
    j["message"] = s.message;
    j["detail"] = s.detail;
    j["port"] = json_or_null(s.port);
    j["proxyUrl"] = json_or_null(s.proxyUrl);
    j["transportKind"] = json_or_null(s.transportKind);
    j["transportDetail"] = json_or_null(s.transportDetail);
    j["hostNodeId"] = json_or_null(s.hostNodeId);
    j["error"] = json_or_null(s.error);
    j["savedPort"] = json_or_null(s.savedPort);
    j["reconnectCount"] = s.reconnectCount;
    // Unix time in seconds, null until a connect, a passed check or a restored link sets it.
    j["lastHealthCheck"] = json_or_null(s.lastHealthCheck);
    return j;
}

}  // namespace orvik::session
