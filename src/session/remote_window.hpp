#pragma once
// The one remote window: created on first use, re-targeted and brought forward afterwards.

#include <string>

#include "common/error.hpp"
#include "common/window_labels.hpp"
#include "session/shell.hpp"
#include "session/viewer_controller.hpp"

namespace orvik::session {

using orvik::kMainWindowLabel;
using orvik::kRemoteWindowLabel;

// "remote.html?hostNodeId=<form-encoded id>&promptRecent=1|0"
std::string remote_page_address(const std::string& host_node_id, bool prompt_recent);

// Creates the remote window on the host's page, or points the existing one at it and brings it
// forward. `controller` and `shell` must outlive the wait.
boost::asio::awaitable<Status> open_remote_window(const ViewerController& controller, Shell& shell,
                                                  std::string host_node_id, bool prompt_recent);

// Fails with "尚未连接到任何主机" when there is no active host.
boost::asio::awaitable<Status> open_remote_window_for_active_host(const ViewerController& controller,
                                                                  Shell& shell, bool prompt_recent);

}  // namespace orvik::session
