#pragma once
// One-click diagnosis of a live host connection.

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/json.hpp"
#include "session/viewer_status.hpp"

namespace orvik::diagnostics {

struct DiagnosticCheck {
    std::string name;
    std::string status;  // "ok", "warn" or "fail"
    std::string detail;
};

Json to_json(const DiagnosticCheck& check);
Json to_json(const std::vector<DiagnosticCheck>& checks);

// Asks the host's gateway whether the credential still works; only looks, sets no status.
using GatewayProbe = std::function<boost::asio::awaitable<Status>()>;

// One row with the lookup's error when the host has no session, otherwise five rows in a fixed order,
// the last from `probe`; never an error itself.
boost::asio::awaitable<std::vector<DiagnosticCheck>> run_viewer_diagnostics(
    Result<session::ViewerStatus> session, std::string host_node_id, GatewayProbe probe);

}  // namespace orvik::diagnostics
