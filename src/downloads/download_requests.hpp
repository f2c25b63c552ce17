#pragma once
// What happens when a download starts or ends in the remote window's webview. The Qt hook adapts
// its request object onto these calls; nothing here knows the webview.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "downloads/script_sink.hpp"
#include "downloads/transfer_queue.hpp"

namespace orvik::downloads {

// "viewer_dl_<ms since 1970>_<process-wide sequence number>".
std::string make_download_id();

struct DownloadPlan {
    bool intercept = false;
    std::string url;                    // serialised when it parses, else as given
    std::string name;                   // sanitised, never blank
    std::optional<std::string> origin;  // url_origin of the URL
};

// The origins of the connected hosts' local proxies ("http://127.0.0.1:8088"): the only servers
// the viewer fetches from itself.
using ProxyOrigins = std::vector<std::string>;

// Decides from the URL and the destination the webview proposes: whether the viewer fetches the
// file itself, and under which name. No side effects.
DownloadPlan plan_download(std::string_view url, const std::filesystem::path& proposed);

// Registers the download, sends its add script and starts or queues its transfer. Nothing at all
// when the same URL is already being fetched (a second click on the same link). A URL off every
// proxy origin is refused: logged, and a failed item on the page.
void start_intercepted_download(TransferQueue& queue, const std::shared_ptr<ScriptSink>& sink,
                                const DownloadPlan& plan, const ProxyOrigins& proxy_origins);

// The cancel command: a running download stops at its next read, a waiting one at once.
Status cancel_download(TransferQueue& queue, const std::string& id);

// For a download the webview performs: holds a unique name in the Downloads folder (an empty file
// the webview then writes over) and sends the add script. Nullopt: keep the proposed destination.
std::optional<std::filesystem::path> start_webview_download(ScriptSink& sink, const DownloadPlan& plan);

struct RequestAnswer {
    bool accept = false;                               // false: cancel the webview's own download
    std::optional<std::filesystem::path> destination;  // when accepted: where the webview writes
};

// The whole "download requested" step: plan, then one of the two starts above.
RequestAnswer on_download_requested(TransferQueue& queue, const std::shared_ptr<ScriptSink>& sink,
                                    std::string_view url, const std::filesystem::path& proposed,
                                    const ProxyOrigins& proxy_origins);

// A webview download ended (intercepted URLs are ignored: their worker reports them). `reserved`
// is the destination on_download_requested returned; an empty reservation that was not used is
// removed again.
void on_download_finished(ScriptSink& sink, std::string_view url,
                          const std::optional<std::filesystem::path>& saved, bool success,
                          const std::optional<std::filesystem::path>& reserved);

}  // namespace orvik::downloads
