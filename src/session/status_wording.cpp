/*
 * Turns what happens to a host connection into the phase, texts and counters of its status. Each
 * headline constant ties a phase to its message, and set_headline applies both together with the
 * matching label. The functions taking a record make all their changes in one update call, so a
 * snapshot never shows half a transition. The remaining functions build texts and errors for other
 * parts of the session code.
 */
#include "session/status_wording.hpp"

#include "common/time.hpp"

namespace orvik::session {

using tunnel::LinkEvent;

namespace {

// A phase with its label and the headline of one way of getting there.
struct Headline {
    Phase phase;
    const char* message;
};

constexpr Headline kIdle{Phase::idle, "等待用户输入配对码。"};
constexpr Headline kConnecting{Phase::connecting, "正在建立加密通道..."};
constexpr Headline kReady{Phase::connected, "远程访问已就绪。"};
constexpr Headline kLost{Phase::reconnecting, "远程连接已中断，正在自动恢复。"};
constexpr Headline kRestored{Phase::connected, "远程访问已恢复。"};

// Idle leaves the switch and shares the final return; without a default case, compilers can warn
// when a new phase is not handled.
std::string phase_label(Phase phase) {
    switch (phase) {
        case Phase::connecting:
            return "正在连接";
        case Phase::connected:
            return "已连接";
        case Phase::reconnecting:
            return "正在恢复连接";
        case Phase::idle:
            break;
    }
    return "未连接";
}

// Leaves detail and error alone, so each caller decides what happens to them.
void set_headline(ViewerStatus& s, const Headline& headline) {
    s.phase = headline.phase;
    s.phaseLabel = phase_label(headline.phase);
    s.message = headline.message;
}

}  // namespace

ViewerStatus idle_status(std::uint16_t saved_port) {
    ViewerStatus s;
    set_headline(s, kIdle);
    s.port = kIdleStatusPort;
    s.proxyUrl = "http://127.0.0.1:" + std::to_string(kIdleStatusPort);
    s.savedPort = saved_port;
    return s;
}

void mark_connecting(StatusRecord& record) {
    record.update([](ViewerStatus& s) {
        set_headline(s, kConnecting);
        s.detail = "请稍候，正在连接显微镜主机。";
        s.error.reset();
    });
}

void mark_connected(StatusRecord& record, const ConnectedSession& c) {
    // The clock is read before the record's lock is taken, which keeps the locked part to field
    // assignments.
    const std::uint64_t now = unix_seconds_now();
    record.update([&](ViewerStatus& s) {
        set_headline(s, kReady);
        s.detail = "本地代理已监听 " + c.proxy_url + "，tcp_send_buffer=" + std::to_string(c.tcp_send_buffer);
        s.port = c.port;
        s.proxyUrl = c.proxy_url;
        s.hostNodeId = c.host_node_id;
        s.savedPort = c.saved_port;
        s.error.reset();
        s.reconnectCount = 0;
        s.lastHealthCheck = now;
    });
}

// Phase and headline are not touched, so a record that is reconnecting stays so and only loses its
// error.
void mark_health_ok(StatusRecord& record) {
    const std::uint64_t now = unix_seconds_now();
    record.update([now](ViewerStatus& s) {
        s.lastHealthCheck = now;
        s.error.reset();
    });
}

// Details accumulate while error holds the latest warning: detail "A" with warnings "B" and then
// "C" ends as "A；B；C" with error "C".
void apply_status_warning(StatusRecord& record, const std::string& text) {
    record.update([&text](ViewerStatus& s) {
        set_headline(s, kReady);
        s.detail = s.detail.empty() ? text : s.detail + "；" + text;
        s.error = text;
    });
}

void apply_link_event(StatusRecord& record, const LinkEvent& event) {
    const std::uint64_t now = unix_seconds_now();
    record.update([&](ViewerStatus& s) {
        switch (event.kind) {
            case LinkEvent::Kind::lost:
                // Port and proxy address are kept, so is_live still holds while the link is being
                // recovered.
                set_headline(s, kLost);
                s.detail = "正在重新连接远程显微镜，请稍候。";
                s.error.reset();
                return;
            case LinkEvent::Kind::attempt_failed:
                // No headline is set: the phase stays as the earlier event left it. The detail is
                // replaced, so repeated failures do not pile up.
                s.detail = "恢复连接失败：" + event.failure + "，将继续重试。";
                s.error = event.failure;
                return;
            case LinkEvent::Kind::restored:
                set_headline(s, kRestored);
                s.detail = "远程连接已自动恢复，可以继续使用。";
                s.error.reset();
                // The count comes from the event and is not incremented here; mark_connected sets
                // it back to 0.
                s.reconnectCount = event.reconnect_count;
                s.lastHealthCheck = now;
                return;
        }
    });
}

std::string path_kind_text(tunnel::PathClass::Kind kind) {
    switch (kind) {
        case tunnel::PathClass::Kind::direct:
            return "P2P 直连";
        case tunnel::PathClass::Kind::relay:
            return "中继";
        case tunnel::PathClass::Kind::other:
            break;
    }
    return "其他";
}

// A direct path with detail "x" reads "P2P 直连 (x)".
std::string path_text(const std::optional<tunnel::PathClass>& path) {
    if (!path) return "未知(路径尚未建立)";
    return path_kind_text(path->kind) + " (" + path->detail + ")";
}

std::string window_warning(const Error& error) {
    return "远程访问窗口未能自动打开：" + error.text() + "。可点击“打开远程页”重试。";
}

Error no_session_error() {
    return Error("该主机当前没有活动连接");
}

}  // namespace orvik::session
