#pragma once
// Every text the pages see in a host's status, in one place; the tunnel reports only what happened.

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "session/viewer_status.hpp"
#include "tunnel/path_monitor.hpp"
#include "tunnel/supervisor.hpp"

namespace orvik::session {

inline constexpr std::uint16_t kIdleStatusPort = 8088;

// "idle" with the fixed port 8088 and the configured default port as savedPort.
ViewerStatus idle_status(std::uint16_t saved_port);

// A connect attempt has started.
void mark_connecting(StatusRecord& record);

// The proxy listens and the host answered; counts and errors start afresh, the path is left as it is.
struct ConnectedSession {
    std::string proxy_url;
    std::uint32_t tcp_send_buffer = 0;
    std::uint16_t port = 0;
    std::string host_node_id;
    std::uint16_t saved_port = 0;
};
void mark_connected(StatusRecord& record, const ConnectedSession& connected);

// An explicit connection check passed.
void mark_health_ok(StatusRecord& record);

// Forces "connected" and appends the warning to the detail.
void apply_status_warning(StatusRecord& record, const std::string& text);

// The supervisor's report on the record.
void apply_link_event(StatusRecord& record, const tunnel::LinkEvent& event);

// "P2P 直连", "中继" or "其他": what the status, the log and the recent connections call a path.
std::string path_kind_text(tunnel::PathClass::Kind kind);
// "kind (detail)", or "未知(路径尚未建立)" when there is no path.
std::string path_text(const std::optional<tunnel::PathClass>& path);

// The warning left on the status when the remote window did not open by itself after a connect.
std::string window_warning(const Error& error);

// The error for a host that has no session.
Error no_session_error();

}  // namespace orvik::session
