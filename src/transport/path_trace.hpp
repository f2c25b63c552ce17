#pragma once
// Path and connection events on stderr with a millisecond unix stamp, for finding where a
// reconnect spends its time (ORVIK_PATH_TRACE=1). Off, it costs one branch.

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace orvik::transport::detail {

inline bool path_trace_on() {
    static const bool on = std::getenv("ORVIK_PATH_TRACE") != nullptr;
    return on;
}

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
inline void
path_trace(const char* fmt, ...) {
    if (!path_trace_on()) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    char line[512];
    const int head = std::snprintf(line, sizeof line, "[path unix.%lld.%03lld] ",
                                   static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line + head, sizeof line - static_cast<std::size_t>(head), fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "%s\n", line);
}

}  // namespace orvik::transport::detail
