#pragma once
// What happens when a download starts or ends in the remote window's webview. The Qt hook adapts
// its request object onto these calls; nothing here knows the webview.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "downloads/free_space.hpp"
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

// The host whose page asked for a download.
struct PageHost {
    // Its local proxy ("http://127.0.0.1:8088"): the one server the viewer fetches from for this
    // page, and the key its downloads are counted under.
    std::string proxy_origin;
    std::uint64_t free_space_floor = kFreeSpaceFloor;
};

// Decides from the URL and the destination the webview proposes: whether the viewer fetches the
// file itself, and under which name. No side effects.
DownloadPlan plan_download(std::string_view url, const std::filesystem::path& proposed);

// Registers the download, sends its add script and starts or queues its transfer. Nothing at all
// when the same URL is already being fetched (a second click on the same link). A URL off the
// host's proxy, one the free-space floor or the queue's bounds refuse: a failed item on the page.
void start_intercepted_download(TransferQueue& queue, const std::shared_ptr<ScriptSink>& sink,
                                const DownloadPlan& plan, const PageHost& host);

// The cancel command: a running download stops at its next read, a waiting one at once.
Status cancel_download(TransferQueue& queue, const std::string& id);

struct RequestAnswer {
    bool accept = false;                               // false: cancel the webview's own download
    std::optional<std::filesystem::path> destination;  // when accepted: where the webview writes
    std::shared_ptr<HostSlot> slot;                    // when accepted: keep until it has finished
};

// For a download the webview performs: a running slot of its host, room above the free-space floor
// for what it declares (0: unknown), then a unique name held in the Downloads folder (an empty file
// the webview then writes over) and the add script. Refused: a failed item on the page.
RequestAnswer start_webview_download(TransferQueue& queue, ScriptSink& sink, const DownloadPlan& plan,
                                     const std::filesystem::path& proposed, const PageHost& host,
                                     std::uint64_t declared_size);

// The whole "download requested" step: plan, then one of the two starts above.
RequestAnswer on_download_requested(TransferQueue& queue, const std::shared_ptr<ScriptSink>& sink,
                                    std::string_view url, const std::filesystem::path& proposed,
                                    const PageHost& host, std::uint64_t declared_size = 0);

// Whether a webview download writing to `destination` still keeps the floor free.
bool webview_room_left(const std::filesystem::path& destination, const PageHost& host);

// A webview download ended (intercepted URLs are ignored: their worker reports them). `reserved`
// is the destination on_download_requested returned; an empty reservation that was not used is
// removed again. `stopped_because`: the text of a failure the viewer caused (the floor reached).
void on_download_finished(ScriptSink& sink, std::string_view url,
                          const std::optional<std::filesystem::path>& saved, bool success,
                          const std::optional<std::filesystem::path>& reserved,
                          std::string_view stopped_because = {});

}  // namespace orvik::downloads
