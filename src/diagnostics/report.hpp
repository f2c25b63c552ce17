#pragma once
// The plain-text diagnostics report and its export file.

#include <string>

#include "common/error.hpp"
#include "session/viewer_controller.hpp"

namespace orvik::diagnostics {

// Fixed line-by-line layout, "\n" between lines and none after the last. Never holds a credential.
std::string diagnostics_report(const session::ViewerController& controller);

// Writes the report to <app data>/diagnostics/orvik-viewer-diagnostics-<seconds>.txt; returns the path.
Result<std::string> export_diagnostics(const session::ViewerController& controller);

}  // namespace orvik::diagnostics
