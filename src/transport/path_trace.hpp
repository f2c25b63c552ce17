#pragma once
// Path and connection events on stderr with a millisecond unix stamp, for finding where a
// reconnect spends its time (ORVIK_PATH_TRACE=1). Off, it costs one branch.

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "transport/node_id.hpp"
#include "transport/types.hpp"

namespace orvik::transport::detail {

inline bool path_trace_on() {
    static const bool on = std::getenv("ORVIK_PATH_TRACE") != nullptr;
    return on;
}

// The MinGW build sets gnu_printf: there the printf archetype means the system runtime's, without %zu.
#ifndef ORVIK_PRINTF_FORMAT
#define ORVIK_PRINTF_FORMAT printf
#endif
#if defined(__GNUC__)
__attribute__((format(ORVIK_PRINTF_FORMAT, 1, 2)))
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

// Short forms for the trace.
inline std::string short_id(const NodeId& id) {
    return node_id_hex(id).substr(0, 8);
}
inline std::string addr_text(const boost::asio::ip::udp::endpoint& a) {
    return a.address().to_string() + ":" + std::to_string(a.port());
}
inline const char* kind_text(PathInfo::Kind k) {
    return k == PathInfo::Kind::Direct ? "direct" : k == PathInfo::Kind::Relay ? "relay" : "none";
}

}  // namespace orvik::transport::detail
