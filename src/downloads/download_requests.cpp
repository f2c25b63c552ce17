#include "downloads/download_requests.hpp"

#include <atomic>
#include <functional>

#include "common/path_text.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "downloads/bridge_scripts.hpp"
#include "downloads/file_names.hpp"
#include "downloads/http_fetch.hpp"
#include "downloads/interception.hpp"
#include "downloads/saved_files.hpp"
#include "downloads/transfer.hpp"
#include "log/event_log.hpp"

namespace orvik::downloads {
namespace {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> next_sequence{0};

constexpr const char* kForeignOriginText = "此下载地址不属于已连接主机，已拒绝";

// URLs longer than this reach the page and the ledger shortened.
constexpr std::size_t kPageUrlBytes = 2048;

void send(ScriptSink& sink, const std::string& script) {
    (void)sink.eval_script(kRemoteWindowLabel, script);
}

// What the page and the ledger keep of a URL, the key of its by-URL reports: a data: URL of
// megabytes would otherwise be copied into every report and kept with every item. A long one is
// cut at a character boundary and marked with a digest of the whole, so two stay apart.
std::string page_url(const std::string& url) {
    if (url.size() <= kPageUrlBytes) return url;
    std::size_t cut = kPageUrlBytes / 2;
    while (cut > 0 && (static_cast<unsigned char>(url[cut]) & 0xC0) == 0x80) --cut;
    const std::size_t digest = std::hash<std::string>{}(url);
    return url.substr(0, cut) + "…#" +
           hex_lower(reinterpret_cast<const std::uint8_t*>(&digest), sizeof digest);
}

// A download that never starts: an item on the page that failed at once.
void refuse(ScriptSink& sink, const DownloadPlan& plan, const std::string& text) {
    const std::string id = make_download_id();
    send(sink, scripts::add(id, plan.name, page_url(plan.url)));
    send(sink, scripts::failure(id, text));
}

// Room above the floor in `folder` (the Downloads folder when none) for `more` bytes.
bool floor_met(const std::optional<fs::path>& folder, const PageHost& host, std::uint64_t more) {
    if (folder) return room_for(*folder, more, host.free_space_floor);
    auto downloads = downloads_folder();
    return downloads.ok() && room_for(*downloads, more, host.free_space_floor);
}

void refuse_below_floor(ScriptSink& sink, const DownloadPlan& plan, const PageHost& host) {
    write_log_line("download_refused reason=no_space url_kind=" +
                   std::string(plan.intercept ? "fetched" : "webview"));
    refuse(sink, plan, below_floor_text(host.free_space_floor));
}

std::string url_text(std::string_view url) {
    auto parsed = parse_download_url(url);
    return parsed ? parsed->text : std::string(url);
}

}  // namespace

std::string make_download_id() {
    return "viewer_dl_" + std::to_string(unix_millis_now()) + "_" +
           std::to_string(next_sequence.fetch_add(1));
}

DownloadPlan plan_download(std::string_view url, const fs::path& proposed) {
    DownloadPlan plan;
    const auto parsed = parse_download_url(url);
    plan.intercept = parsed && is_intercepted(*parsed);
    plan.url = parsed ? parsed->text : std::string(url);
    std::optional<std::string> suggested = path_file_name(proposed);
    if (!suggested || trim_unicode_whitespace(*suggested).empty()) {
        suggested = parsed ? url_file_name(*parsed) : std::string("download");
    }
    plan.name = sanitize_file_name(*suggested);
    if (plan.intercept) plan.origin = url_origin(plan.url);
    return plan;
}

void start_intercepted_download(TransferQueue& queue, const std::shared_ptr<ScriptSink>& sink,
                                const DownloadPlan& plan, const PageHost& host) {
    // The viewer's own fetch goes only to the page's host's proxy: a link in a page must not turn
    // it against another server (the LAN, another host's port).
    if (!plan.origin || *plan.origin != host.proxy_origin) {
        write_log_line("download_refused reason=foreign_origin origin=" + plan.origin.value_or("invalid"));
        refuse(*sink, plan, kForeignOriginText);
        return;
    }
    DownloadRegistry& registry = queue.registry();
    if (registry.running(plan.url)) return;
    if (!floor_met(std::nullopt, host, 0)) {
        refuse_below_floor(*sink, plan, host);
        return;
    }
    const std::string id = make_download_id();
    CancelFlag cancel = registry.add(id, plan.url);
    if (!cancel) return;  // the same URL got registered in between
    send(*sink, scripts::add(id, plan.name, page_url(plan.url)));
    Status submitted =
        queue.submit(TransferJob{sink, plan.url, plan.name, id, cancel, *plan.origin, host.free_space_floor});
    if (!submitted.ok()) {
        // Refused, or no thread for the worker: the item the page just added fails at once.
        registry.remove(id);
        send(*sink, scripts::failure(id, submitted.error().text()));
    }
}

Status cancel_download(TransferQueue& queue, const std::string& id) {
    Status cancelled = queue.registry().cancel(id);
    if (cancelled.ok()) queue.drop_waiting(id);
    return cancelled;
}

RequestAnswer start_webview_download(TransferQueue& queue, ScriptSink& sink, const DownloadPlan& plan,
                                     const fs::path& proposed, const PageHost& host,
                                     std::uint64_t declared_size) {
    auto folder = downloads_folder();
    const fs::path target = folder.ok() ? *folder : proposed.parent_path();
    if (!floor_met(target, host, declared_size)) {
        refuse_below_floor(sink, plan, host);
        return {};
    }
    auto slot = queue.take_slot(host.proxy_origin);
    if (!slot.ok()) {
        refuse(sink, plan, slot.error().text());
        return {};
    }
    RequestAnswer answer{true, std::nullopt, std::move(slot).value()};
    if (folder.ok()) {
        if (auto reserved = reserve_new_file(*folder, plan.name); reserved.ok())
            answer.destination = *reserved;
    }
    send(sink, scripts::add(make_download_id(), plan.name, page_url(plan.url)));
    return answer;
}

RequestAnswer on_download_requested(TransferQueue& queue, const std::shared_ptr<ScriptSink>& sink,
                                    std::string_view url, const fs::path& proposed, const PageHost& host,
                                    std::uint64_t declared_size) {
    const DownloadPlan plan = plan_download(url, proposed);
    if (plan.intercept) {
        start_intercepted_download(queue, sink, plan, host);
        return {};
    }
    return start_webview_download(queue, *sink, plan, proposed, host, declared_size);
}

bool webview_room_left(const fs::path& destination, const PageHost& host) {
    return room_for(destination.parent_path(), 0, host.free_space_floor);
}

void on_download_finished(ScriptSink& sink, std::string_view url, const std::optional<fs::path>& saved,
                          bool success, const std::optional<fs::path>& reserved,
                          std::string_view stopped_because) {
    const auto parsed = parse_download_url(url);
    if (parsed && is_intercepted(*parsed)) return;
    const std::string text = page_url(url_text(url));

    if (reserved && (!success || !saved || *saved != *reserved)) {
        std::error_code ec;
        if (fs::is_regular_file(*reserved, ec) && fs::file_size(*reserved, ec) == 0 && !ec)
            fs::remove(*reserved, ec);
    }
    if (!saved) {
        send(sink, scripts::incomplete_by_url(text));
        return;
    }
    const std::string name =
        path_file_name(*saved).value_or(parsed ? url_file_name(*parsed) : std::string("download"));
    if (success) {
        std::error_code ec;
        const auto length = fs::file_size(*saved, ec);
        send(sink, scripts::completed_by_url(text, name, ec ? 0 : length, path_to_utf8(*saved)));
    } else if (!stopped_because.empty()) {
        send(sink, scripts::failed_by_url(text, name, stopped_because));
    } else {
        send(sink, scripts::failed_by_url(text, name));
    }
}

}  // namespace orvik::downloads
