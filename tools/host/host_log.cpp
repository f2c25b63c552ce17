#include "host/host_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace orvik::host {

void log_line(std::string_view text) {
    std::string line = "[orvik-host] ";
    line.append(text);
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

}  // namespace orvik::host
