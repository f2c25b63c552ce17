#pragma once
// Registers orvik-viewer:// links with the desktop for the current user, pointing at this program.
// Linux: a .desktop entry under $XDG_DATA_HOME/applications and the default handler in
// $XDG_CONFIG_HOME/mimeapps.list. Windows: the HKCU\Software\Classes\orvik-viewer keys.

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace orvik::app {

Status register_link_scheme(const std::filesystem::path& executable);

// Helpers of the Linux registration, exposed for tests.
namespace desktop_entry {

inline constexpr const char* kFileName = "orvik-viewer.desktop";

// The Exec value for `executable` followed by %u, quoted by the Desktop Entry rules; none when
// the path cannot be written there (a line break).
std::optional<std::string> exec_line(const std::string& executable);

std::string entry_text(const std::string& executable_exec);

// `existing` with x-scheme-handler/orvik-viewer set to our entry in [Default Applications];
// every other line is kept as it was.
std::string merge_mimeapps(const std::string& existing);

}  // namespace desktop_entry

}  // namespace orvik::app
