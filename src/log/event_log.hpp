#pragma once
// The plain-text event log: logs/viewer-ui.log under the application data folder, one backup.

#include <cstdint>
#include <string_view>

namespace orvik {

// Size at which the log is moved aside to viewer-ui.log.1 before the next line.
inline constexpr std::uintmax_t kLogRotateBytes = 5'242'880;

// Appends "[unix.S.mmm] text\n" with control bytes in text written as \xHH. Never fails for the caller:
// problems go to stderr and the line is dropped. Safe from any thread; holds one process-wide lock for the
// whole file operation.
void write_log_line(std::string_view text);

// Writes "[viewer-ui] " + text + "\n" to stderr as one write, control bytes escaped as in the log.
void write_stderr_line(std::string_view text);

}  // namespace orvik
