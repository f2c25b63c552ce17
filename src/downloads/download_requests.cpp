#include "downloads/download_requests.hpp"

#include <algorithm>
#include <atomic>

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

void send(ScriptSink& sink, const std::string& script) {
    (void)sink.eval_script(kRemoteWindowLabel, script);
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
                                const DownloadPlan& plan, const ProxyOrigins& proxy_origins) {
    // The viewer's own fetch goes only to a connected host's proxy: a link in a page must not turn
    // it against another server (the LAN, another host's port).
    if (!plan.origin ||
        std::find(proxy_origins.begin(), proxy_origins.end(), *plan.origin) == proxy_origins.end()) {
        write_log_line("download_refused reason=foreign_origin origin=" + plan.origin.value_or("invalid"));
        const std::string id = make_download_id();
        send(*sink, scripts::add(id, plan.name, plan.url));
        send(*sink, scripts::failure(id, kForeignOriginText));
        return;
    }
    DownloadRegistry& registry = queue.registry();
    if (registry.running(plan.url)) return;
    const std::string id = make_download_id();
    CancelFlag cancel = registry.add(id, plan.url);
    if (!cancel) return;  // the same URL got registered in between
    send(*sink, scripts::add(id, plan.name, plan.url));
    if (!queue.submit(TransferJob{sink, plan.url, plan.name, id, cancel, *plan.origin})) {
        // No thread for the worker: the item the page just added turns into a failed start.
        registry.remove(id);
        send(*sink, scripts::add_failed(id, plan.name, plan.url));
    }
}

Status cancel_download(TransferQueue& queue, const std::string& id) {
    Status cancelled = queue.registry().cancel(id);
    if (cancelled.ok()) queue.drop_waiting(id);
    return cancelled;
}

std::optional<fs::path> start_webview_download(ScriptSink& sink, const DownloadPlan& plan) {
    std::optional<fs::path> destination;
    if (auto folder = downloads_folder(); folder.ok()) {
        if (auto reserved = reserve_new_file(*folder, plan.name); reserved.ok()) destination = *reserved;
    }
    send(sink, scripts::add(make_download_id(), plan.name, plan.url));
    return destination;
}

RequestAnswer on_download_requested(TransferQueue& queue, const std::shared_ptr<ScriptSink>& sink,
                                    std::string_view url, const fs::path& proposed,
                                    const ProxyOrigins& proxy_origins) {
    const DownloadPlan plan = plan_download(url, proposed);
    if (plan.intercept) {
        start_intercepted_download(queue, sink, plan, proxy_origins);
        return {false, std::nullopt};
    }
    return {true, start_webview_download(*sink, plan)};
}

void on_download_finished(ScriptSink& sink, std::string_view url, const std::optional<fs::path>& saved,
                          bool success, const std::optional<fs::path>& reserved) {
    const auto parsed = parse_download_url(url);
    if (parsed && is_intercepted(*parsed)) return;
    const std::string text = url_text(url);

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
        send(sink, scripts::completed_by_url(text, name, ec ? 0 : length, path_text(*saved)));
    } else {
        send(sink, scripts::failed_by_url(text, name));
    }
}

}  // namespace orvik::downloads
