#pragma once
// The worker behind an intercepted download: one GET through the local proxy into a partial file in
// the Downloads folder, size check, then the final name; start, progress and outcome reported to
// the remote page.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "downloads/download_registry.hpp"
#include "downloads/free_space.hpp"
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
    std::string origin;  // the host's proxy origin (url_origin form); the fetch stays on it
    std::uint64_t free_space_floor = kFreeSpaceFloor;
};

struct TransferOutcome {
    // The saved file's path, or the failure text (kCancelledMarker after a cancel).
    Result<std::filesystem::path> saved;
    // What tells the page: the completion, cancelled or failure script.
    std::string script;
};

// The GET and the file, with the start and progress scripts sent on the way; the outcome's script is
// left to the caller. Nothing is left in the Downloads folder unless it succeeds.
TransferOutcome run_transfer(const TransferJob& job);

// run_transfer, then the job's entry leaves `registry`, then the outcome's script is sent.
void run_download_worker(TransferJob job, DownloadRegistry& registry);

}  // namespace orvik::downloads
