#pragma once
// The host agent's diagnostics: one line per event on stderr, never a secret in it.

#include <string_view>

namespace orvik::host {

// Writes "[orvik-host] " + text + "\n" to stderr as one write.
void log_line(std::string_view text);

}  // namespace orvik::host
