#pragma once
// The host agent's diagnostics: one line per event on stderr, never a secret in it.

#include <string>
#include <string_view>

namespace orvik::host {

// Writes "[orvik-host] " + text + "\n" to stderr as one write; control bytes in text become \xHH.
void log_line(std::string_view text);

// Text from a peer made safe for one log line: control bytes, DEL, '"' and '\\' become \xHH.
std::string log_safe(std::string_view text);

}  // namespace orvik::host
