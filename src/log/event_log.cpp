#include "log/event_log.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "common/text.hpp"
#include "common/time.hpp"
#include "platform/app_dirs.hpp"
#include "platform/notice.hpp"

namespace orvik {
namespace {

std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}

void write_raw_stderr(const std::string& line) {
    // One call per line so lines from several threads stay whole on the terminal.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string errno_text() {
    return std::system_category().message(errno);
}

std::string timestamp() {
    const std::uint64_t ms = unix_millis_now();
    std::string frac = std::to_string(ms % 1000);
    frac.insert(0, 3 - frac.size(), '0');
    return "unix." + std::to_string(ms / 1000) + "." + frac;
}

#ifndef _WIN32

// Opened and closed per line: nothing is buffered across lines. The log names hosts and their
// addresses, so it is the user's alone (also one an older version left readable to others).
void append_line(const std::filesystem::path& file, const std::string& line) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        write_stderr_line("cannot open log file: " + errno_text());
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
    std::size_t done = 0;
    int failure = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure != 0) write_stderr_line("cannot write log: " + std::system_category().message(failure));
}

#else

// Opened and closed per line: nothing is buffered across lines.
void append_line(const std::filesystem::path& file, const std::string& line) {
    std::FILE* out = _wfopen(file.c_str(), L"ab");
    if (out == nullptr) {
        write_stderr_line("cannot open log file: " + errno_text());
        return;
    }
    errno = 0;
    const bool written = std::fwrite(line.data(), 1, line.size(), out) == line.size();
    if (std::fclose(out) != 0 || !written) write_stderr_line("cannot write log: " + errno_text());
}

#endif

}  // namespace

void write_stderr_line(std::string_view text) {
    write_raw_stderr("[viewer-ui] " + escape_control_bytes(text) + "\n");
}

// The platform services' notes (which key store seals credentials) belong in this log.
[[maybe_unused]] const bool kPlatformNoticesHere = (platform::set_notice_sink(&write_log_line), true);

void write_log_line(std::string_view text) {
    std::lock_guard lock(log_mutex());
    namespace fs = std::filesystem;

    const auto base = platform::find_app_data_dir();
    if (!base) {
        write_stderr_line("cannot create log directory: " + base.error().text());
        return;
    }
    const fs::path dir = *base / "logs";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        write_stderr_line("cannot create log directory: " + ec.message());
        return;
    }

    const fs::path file = dir / "viewer-ui.log";
    if (const auto size = fs::file_size(file, ec); !ec && size >= kLogRotateBytes) {
        const fs::path backup = dir / "viewer-ui.log.1";
        fs::remove(backup, ec);
        fs::rename(file, backup, ec);  // on failure we simply keep appending to the large file
    }

    // Error values carry peers' words (close reasons, relay refusals): escaped here, for every caller.
    const std::string line = "[" + timestamp() + "] " + escape_control_bytes(text) + "\n";
    append_line(file, line);
}

}  // namespace orvik
