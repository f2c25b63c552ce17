#pragma once
// The plain-text diagnostics report and its export file.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "session/viewer_status.hpp"

namespace orvik::diagnostics {

// Fixed line-by-line layout, "\n" between lines and none after the last. Never holds a credential.
std::string diagnostics_report(std::string_view version, const session::ViewerStatus& status);

// Writes the report to <app data>/diagnostics/orvik-viewer-diagnostics-<seconds>.txt; returns the path.
Result<std::string> export_diagnostics(std::string_view version, const session::ViewerStatus& status);

}  // namespace orvik::diagnostics
