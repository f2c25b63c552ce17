/*
 * Renders a ViewerStatus as JSON and moves a StatusRecord through the phases of a session.
 * idle_status supplies a starting value; the other functions hand a lambda to update() and assign
 * only some fields, so what an earlier phase wrote to the rest stays.
 */
#include "tunnel/viewer_status.hpp"

#include "common/time.hpp"

namespace orvik::tunnel {

Json to_json(const ViewerStatus& s) {
    Json j = Json::object();
    j["phase"] = s.phase;
    j["phaseLabel"] = s.phaseLabel;
    j["message"] = s.message;
    j["detail"] = s.detail;
    // Fields passed through json_or_null keep their key in the object even without a value.
    j["port"] = json_or_null(s.port);
    j["proxyUrl"] = json_or_null(s.proxyUrl);
    j["transportKind"] = json_or_null(s.transportKind);
    j["transportDetail"] = json_or_null(s.transportDetail);
    j["hostNodeId"] = json_or_null(s.hostNodeId);
    j["error"] = json_or_null(s.error);
    j["savedPort"] = json_or_null(s.savedPort);
    j["reconnectCount"] = s.reconnectCount;
    j["lastHealthCheck"] = json_or_null(s.lastHealthCheck);
    return j;
}

ViewerStatus idle_status(std::uint16_t saved_port) {
    ViewerStatus s;
    s.phase = "idle";
    s.phaseLabel = "未连接";
    s.message = "等待用户输入配对码。";
    // The idle port and address come from kIdleStatusPort, while the caller's port goes to
    // savedPort alone, so the two may differ.
    s.port = kIdleStatusPort;
    s.proxyUrl = "http://127.0.0.1:" + std::to_string(kIdleStatusPort);
    s.savedPort = saved_port;
    return s;
}

void mark_connecting(StatusRecord& record) {
    record.update([](ViewerStatus& s) {
        s.phase = "connecting";
        s.phaseLabel = "正在连接";
        s.message = "正在建立加密通道...";
        s.detail = "请稍候，正在连接显微镜主机。";
        s.error.reset();
    });
}

void mark_connected(StatusRecord& record, const std::string& proxy_url, std::uint32_t tcp_send_buffer,
                    std::uint16_t port, const std::string& host_node_id, std::uint16_t saved_port) {
    const std::uint64_t now = unix_seconds_now();
    record.update([&](ViewerStatus& s) {
        s.phase = "connected";
        s.phaseLabel = "已连接";
        s.message = "远程访问已就绪。";
        s.detail = "本地代理已监听 " + proxy_url + "，tcp_send_buffer=" + std::to_string(tcp_send_buffer);
        s.port = port;
        s.proxyUrl = proxy_url;
        s.hostNodeId = host_node_id;
        s.savedPort = saved_port;
        s.error.reset();
        // Matches run_supervisor, which also counts reconnections from 0 for a new session.
        s.reconnectCount = 0;
        s.lastHealthCheck = now;
    });
}

// Leaves phase, message and detail alone: a warning's text is cleared from error here but remains
// in detail.
void mark_health_ok(StatusRecord& record) {
    const std::uint64_t now = unix_seconds_now();
    record.update([now](ViewerStatus& s) {
        s.lastHealthCheck = now;
        s.error.reset();
    });
}

void apply_status_warning(StatusRecord& record, const std::string& text) {
    record.update([&text](ViewerStatus& s) {
        s.phase = "connected";
        s.phaseLabel = "已连接";
        s.message = "远程访问已就绪。";
        // Appends instead of replacing, so the listening address stays readable: detail "A" with
        // text "B" becomes "A；B", and an empty detail becomes just "B".
        s.detail = s.detail.empty() ? text : s.detail + "；" + text;
        s.error = text;
    });
}

}  // namespace orvik::tunnel
