#pragma once
// The one remote window: created on first use, re-targeted and brought forward afterwards.

#include <string>

#include "common/error.hpp"
#include "session/shell.hpp"
#include "session/viewer_controller.hpp"

namespace orvik::session {

inline constexpr const char* kRemoteWindowLabel = "remote";
inline constexpr const char* kMainWindowLabel = "main";

// "remote.html?hostNodeId=<form-encoded id>&promptRecent=1|0"
std::string remote_page_address(const std::string& host_node_id, bool prompt_recent);

// application/x-www-form-urlencoded encoding of one value.
std::string form_encode(const std::string& value);

// A JavaScript double-quoted string literal.
std::string js_string_literal(const std::string& value);

// Creates the remote window on the host's page, or points the existing one at it and brings it
// forward. `controller` and `shell` must outlive the wait.
boost::asio::awaitable<Status> open_remote_window(const ViewerController& controller, Shell& shell,
                                                  std::string host_node_id, bool prompt_recent);

// Fails with "尚未连接到任何主机" when there is no active host.
boost::asio::awaitable<Status> open_remote_window_for_active_host(const ViewerController& controller,
                                                                  Shell& shell, bool prompt_recent);

}  // namespace orvik::session
