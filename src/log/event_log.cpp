#include "log/event_log.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "common/text.hpp"
#include "common/time.hpp"
#include "platform/app_dirs.hpp"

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

}  // namespace

void write_stderr_line(std::string_view text) {
    write_raw_stderr("[viewer-ui] " + escape_control_bytes(text) + "\n");
}

void write_log_line(std::string_view text) {
    std::lock_guard lock(log_mutex());
    namespace fs = std::filesystem;

    const fs::path dir = platform::app_data_dir() / "logs";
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
    // Opened and closed per line: nothing is buffered across lines.
    std::FILE* out = std::fopen(file.string().c_str(), "ab");
    if (out == nullptr) {
        write_stderr_line("cannot open log file: " + errno_text());
        return;
    }
    errno = 0;
    const bool written = std::fwrite(line.data(), 1, line.size(), out) == line.size();
    if (std::fclose(out) != 0 || !written) write_stderr_line("cannot write log: " + errno_text());
}

}  // namespace orvik
