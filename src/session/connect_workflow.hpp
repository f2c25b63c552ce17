#pragma once
// From a pairing code to a registered, listening, supervised host session.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "session/shell.hpp"
#include "session/viewer_controller.hpp"
#include "tunnel/lan_beacon.hpp"

namespace orvik::session {

inline constexpr std::chrono::milliseconds kBeaconHeadStart{250};

struct ConnectRequest {
    std::string pairing_code;
    std::optional<std::uint16_t> preferred_port;
    bool auto_open = true;
    std::optional<std::string> display_name;  // only invitation links carry one
};

struct ConnectOptions {
    // Knobs that only tests and the demo change.
    tunnel::LanBeaconSettings lan_beacon;
    tunnel::PathSettings paths;
    // Where the endpoint, the proxy's listener and its copy loops run: one thread, so that a
    // chunk never waits for a wake-up of another (the front ends pass
    // Runtime::network_executor). Empty: the connect's own executor.
    boost::asio::any_io_executor network;
};

// One attempt: validate, connect, authenticate, health-check, bind, start the tasks, register.
// Returns the connected host's id text; callers report the controller's current status.
boost::asio::awaitable<Result<std::string>> run_connect_workflow(ViewerController& controller,
                                                                 const ConnectRequest& request,
                                                                 const ConnectOptions& options);

// The page command around one attempt: failure logging, display name, automatic remote window.
boost::asio::awaitable<Result<ViewerStatus>> connect_command(ViewerController& controller, Shell& shell,
                                                             ConnectRequest request, ConnectOptions options);

// Quick connect with the sealed pairing code of a recent host.
boost::asio::awaitable<Result<ViewerStatus>> connect_recent_command(ViewerController& controller,
                                                                    Shell& shell, std::string host_node_id,
                                                                    ConnectOptions options);

// Health-checks a live session again; on success records the time and returns its status.
boost::asio::awaitable<Result<ViewerStatus>> check_viewer_connection(ViewerController& controller,
                                                                     std::string host_node_id);

// The same health check, changing nothing: a diagnosis looks, it does not record.
boost::asio::awaitable<Status> probe_viewer_connection(ViewerController& controller,
                                                       std::string host_node_id);

// Host ids that have a recent-connection record now.
std::vector<std::string> recent_host_ids();

}  // namespace orvik::session
