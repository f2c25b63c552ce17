#pragma once
// The worker behind an intercepted download: one GET through the local proxy into a partial file in
// the Downloads folder, size check, then the final name; start, progress and outcome reported to
// the remote page.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "downloads/download_registry.hpp"
#include "downloads/script_sink.hpp"

namespace orvik::downloads {

// The failure text of a transfer that was cancelled.
inline constexpr std::string_view kCancelledMarker = "__ORVIK_VIEWER_DOWNLOAD_CANCELLED__";

struct TransferJob {
    std::shared_ptr<ScriptSink> sink;
    std::string url;
    std::string file_name;  // sanitised; when blank the response (or the URL) names the file
    std::string id;
    CancelFlag cancel;
};

// The saved file's path, or the failure text (kCancelledMarker after a cancel). Nothing is left in
// the Downloads folder unless it succeeds.
Result<std::filesystem::path> run_transfer(const TransferJob& job);

// run_transfer, then the cancelled or failure script, then the registry entry is removed.
void run_download_worker(TransferJob job);

}  // namespace orvik::downloads
