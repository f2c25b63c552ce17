#pragma once
// What happens when a download starts or ends in the remote window's webview. The Qt hook adapts
// its request object onto these calls; nothing here knows the webview.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "downloads/script_sink.hpp"

namespace orvik::downloads {

// "viewer_dl_<ms since 1970>_<process-wide sequence number>".
std::string make_download_id();

struct DownloadPlan {
    bool intercept = false;
    std::string url;   // serialised when it parses, else as given
    std::string name;  // sanitised, never blank
};

// Decides from the URL and the destination the webview proposes: whether the viewer fetches the
// file itself, and under which name. No side effects.
DownloadPlan plan_download(std::string_view url, const std::filesystem::path& proposed);

// Registers the download, sends its add script and starts its worker thread. Nothing at all when
// the same URL is already being fetched (a second click on the same link).
void start_intercepted_download(const std::shared_ptr<ScriptSink>& sink, const DownloadPlan& plan);

// For a download the webview performs: holds a unique name in the Downloads folder (an empty file
// the webview then writes over) and sends the add script. Nullopt: keep the proposed destination.
std::optional<std::filesystem::path> start_webview_download(ScriptSink& sink, const DownloadPlan& plan);

struct RequestAnswer {
    bool accept = false;                               // false: cancel the webview's own download
    std::optional<std::filesystem::path> destination;  // when accepted: where the webview writes
};

// The whole "download requested" step: plan, then one of the two starts above.
RequestAnswer on_download_requested(const std::shared_ptr<ScriptSink>& sink, std::string_view url,
                                    const std::filesystem::path& proposed);

// A webview download ended (intercepted URLs are ignored: their worker reports them). `reserved`
// is the destination on_download_requested returned; an empty reservation that was not used is
// removed again.
void on_download_finished(ScriptSink& sink, std::string_view url,
                          const std::optional<std::filesystem::path>& saved, bool success,
                          const std::optional<std::filesystem::path>& reserved);

}  // namespace orvik::downloads
