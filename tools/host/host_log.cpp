#include "host/host_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace orvik::host {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void log_line(std::string_view text) {
    std::string line = "[orvik-host] ";
    // Errors can carry a peer's words; a control byte must not start a line of its own.
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            line += "\\x";
            line.push_back(kHex[c >> 4]);
            line.push_back(kHex[c & 0x0F]);
        } else {
            line.push_back(ch);
        }
    }
    line.push_back('\n');
    // One write keeps lines from concurrent tasks whole.
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string log_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

}  // namespace orvik::host
