/*
 * Builds a plain-text snapshot of the viewer's status and stored preferences, and can save it
 * under the app data directory. The export first secures the directory, then builds the text and
 * writes it, returning an error as soon as a step fails. Preferences are read afresh for each
 * report, while the status is the one the caller passes in.
 */
#include "diagnostics/report.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/path_text.hpp"
#include "common/time.hpp"
#include "persistence/preferences.hpp"
#include "platform/app_dirs.hpp"

namespace orvik::diagnostics {

namespace {

// A present but empty string stays empty; the dash means no value. The constexpr branch keeps
// std::to_string from being instantiated for strings, which would not compile.
template <class T>
std::string or_dash(const std::optional<T>& value) {
    if (!value) return "-";
    if constexpr (std::is_same_v<T, std::string>) {
        return *value;
    } else {
        return std::to_string(*value);
    }
}

}  // namespace

std::string diagnostics_report(std::string_view version, const session::ViewerStatus& status) {
    const auto prefs = persistence::viewer_preferences();

    std::string recent;
    for (const auto& r : prefs.recentConnections) {
        // The separator goes before each entry but the first, so the report ends without a
        // newline.
        if (!recent.empty()) recent += "\n";
        recent += "- " + r.displayName + " | port=" + std::to_string(r.lastPort) +
                  " | connectedAt=" + std::to_string(r.lastConnectedAt) +
                  " | transport=" + or_dash(r.lastTransportKind);
    }
    if (recent.empty()) recent = "-";

    return std::string("Orvik Viewer diagnostics\n") + "version: " + std::string(version) + "\n" +
           "generatedAt: " + std::to_string(unix_seconds_now()) + "\n" +
           "phase: " + std::string(session::phase_name(status.phase)) + "\n" +
           "phaseLabel: " + status.phaseLabel + "\n" + "message: " + status.message + "\n" +
           "detail: " + status.detail + "\n" + "port: " + or_dash(status.port) + "\n" +
           "proxyUrl: " + or_dash(status.proxyUrl) + "\n" +
           "transportKind: " + or_dash(status.transportKind) + "\n" +
           "transportDetail: " + or_dash(status.transportDetail) + "\n" +
           "hostNodeId: " + or_dash(status.hostNodeId) + "\n" + "error: " + or_dash(status.error) + "\n" +
           "configPath: " + prefs.configPath + "\n" + "defaultPort: " + std::to_string(prefs.defaultPort) +
           "\n" + "ipv4Only: " + (prefs.ipv4Only ? "true" : "false") + "\n" + "recentConnections:\n" + recent;
}

Result<std::string> export_diagnostics(std::string_view version, const session::ViewerStatus& status) {
    namespace fs = std::filesystem;
    auto base = platform::find_app_data_dir();
    if (!base) return std::move(base).error().context("创建诊断目录失败");
    const fs::path dir = *base / "diagnostics";
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The path may turn out not to be a directory without ec being set, so not_a_directory
    // supplies the message then.
    if (ec || !fs::is_directory(dir)) {
        return Error("创建诊断目录失败",
                     Error((ec ? ec : std::make_error_code(std::errc::not_a_directory)).message()));
    }
    // Whole seconds name the file, so a second export within the same second replaces the first.
    // The report reads the clock again and its generatedAt can be later.
    const fs::path file = dir / ("orvik-viewer-diagnostics-" + std::to_string(unix_seconds_now()) + ".txt");
    const std::string report = diagnostics_report(version, status);
    // Binary mode keeps "\n" from becoming "\r\n" on Windows.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) out.write(report.data(), static_cast<std::streamsize>(report.size()));
    // Closing flushes the buffer, so a full disk may only show here; the stream is therefore
    // tested after it.
    if (out) out.close();
    if (!out) return Error("写入诊断文件失败", Error(std::system_category().message(errno ? errno : EIO)));
    return path_to_utf8(file);
}

}  // namespace orvik::diagnostics
