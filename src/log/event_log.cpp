#include "log/event_log.hpp"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "common/text.hpp"
#include "common/time.hpp"
#include "platform/app_dirs.hpp"
#include "platform/notice.hpp"
#include "platform/private_append.hpp"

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

std::string timestamp() {
    const std::uint64_t ms = unix_millis_now();
    std::string frac = std::to_string(ms % 1000);
    frac.insert(0, 3 - frac.size(), '0');
    return "unix." + std::to_string(ms / 1000) + "." + frac;
}

// Opened and closed per line: nothing is buffered across lines. The log names hosts and their
// addresses, so it is the user's alone.
void append_line(const std::filesystem::path& file, const std::string& line) {
    const auto failure = platform::append_private_file(file, line);
    if (!failure) return;
    write_stderr_line((failure->at_open ? "cannot open log file: " : "cannot write log: ") + failure->reason);
}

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
