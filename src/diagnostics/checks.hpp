#pragma once
// One-click diagnosis of a live host connection.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json.hpp"
#include "session/viewer_controller.hpp"

namespace orvik::diagnostics {

struct DiagnosticCheck {
    std::string name;
    std::string status;  // "ok", "warn" or "fail"
    std::string detail;
};

Json to_json(const DiagnosticCheck& check);
Json to_json(const std::vector<DiagnosticCheck>& checks);

// One row when the host has no session, otherwise five rows in a fixed order; never an error.
boost::asio::awaitable<std::vector<DiagnosticCheck>> run_viewer_diagnostics(
    session::ViewerController& controller, std::string host_node_id);

}  // namespace orvik::diagnostics
