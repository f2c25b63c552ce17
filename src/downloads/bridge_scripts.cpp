/*
 * Composes the JavaScript calls that keep the page's download list up to date. An item is created
 * by add and then changed by partial updates, addressed either by its id or by its URL when the
 * caller has kept no id. Each update names only the fields it changes. The functions just return
 * text; running it is the caller's job.
 */
#include "downloads/bridge_scripts.hpp"

#include <cmath>

#include "common/json.hpp"
#include "common/text.hpp"

namespace orvik::downloads::scripts {
namespace {

// The optional chaining turns the whole call into a no-op while the page has no such object.
const std::string kPrefix = "window.__orvikDownloads?.";

std::string number(std::uint64_t value) {
    return std::to_string(value);
}

std::string start_size_text(std::uint64_t total) {
    return total > 0 ? "0 B / " + size_text(total) : "-";
}

std::string progress_size_text(std::uint64_t downloaded, std::uint64_t total) {
    if (total > 0) return size_text(downloaded) + " / " + size_text(total);
    return size_text(downloaded);
}

// The literal brings its own quotes, so the templates add none around it.
std::string literal(std::string_view text) {
    return js_string_literal(text);
}

}  // namespace

std::uint64_t progress_percent(std::uint64_t downloaded, std::uint64_t total) {
    if (total == 0) return 0;
    const double percent = std::floor(static_cast<double>(downloaded) / static_cast<double>(total) * 100.0);
    // Holds at 99 until completion writes 100 itself: 999 of 1000 bytes gives 99, and so does 1000
    // of 1000. It also bounds a download that exceeds its announced total.
    return percent >= 99.0 ? 99 : static_cast<std::uint64_t>(percent);
}

std::string add(std::string_view id, std::string_view name, std::string_view url) {
    return kPrefix + "add({id:" + literal(id) + ", filename:" + literal(name) + ", url:" + literal(url) +
           ", state:'progressing', progress:0, downloadedBytes:0, totalBytes:0, size:'-'});";
}

std::string add_failed(std::string_view id, std::string_view name, std::string_view url) {
    return kPrefix + "add({id:" + literal(id) + ", filename:" + literal(name) + ", url:" + literal(url) +
           ", state:'failed', progress:0, size:'-', error:'下载任务初始化失败'});";
}

// Sends the name again, replacing the one given to add. With a total of 0 the size text is a dash.
std::string start(std::string_view id, std::string_view name, std::uint64_t total) {
    return kPrefix + "update(" + literal(id) + ", {filename:" + literal(name) +
           ", totalBytes:" + number(total) + ", progress:0, size:" + literal(start_size_text(total)) + "});";
}

std::string progress(std::string_view id, std::uint64_t downloaded, std::uint64_t total) {
    return kPrefix + "update(" + literal(id) + ", {downloadedBytes:" + number(downloaded) +
           ", totalBytes:" + number(total) + ", progress:" + number(progress_percent(downloaded, total)) +
           ", size:" + literal(progress_size_text(downloaded, total)) + "});";
}

std::string completion(std::string_view id, std::uint64_t downloaded, std::uint64_t total,
                       std::string_view name, std::string_view saved_path) {
    // The size text comes from the bytes received, not from the total, which may be 0 for unknown.
    return kPrefix + "update(" + literal(id) +
           ", {state:'completed', progress:100, downloadedBytes:" + number(downloaded) +
           ", totalBytes:" + number(total) + ", filename:" + literal(name) +
           ", size:" + literal(size_text(downloaded)) + ", savedPath:" + literal(saved_path) + "});";
}

std::string waiting(std::string_view id) {
    // Leaves state alone, so the item keeps the 'progressing' that add gave it.
    return kPrefix + "update(" + literal(id) + ", {size:'排队等待中'});";
}

std::string cancelled(std::string_view id) {
    return kPrefix + "update(" + literal(id) + ", {state:'cancelled', size:'已取消'});";
}

std::string failure(std::string_view id, std::string_view error) {
    return kPrefix + "update(" + literal(id) + ", {state:'failed', error:" + literal(error) + "});";
}

std::string completed_by_url(std::string_view url, std::string_view name, std::uint64_t length,
                             std::string_view saved_path) {
    // The URL must be the same text that add received, shortened form included, as it is the only
    // key here. A length of 0 shows as "0 B".
    return kPrefix + "updateByUrl(" + literal(url) +
           ", {state:'completed', progress:100, filename:" + literal(name) +
           ", size:" + literal(size_text(length)) + ", savedPath:" + literal(saved_path) + "});";
}

std::string failed_by_url(std::string_view url, std::string_view name) {
    return kPrefix + "updateByUrl(" + literal(url) + ", {state:'failed', filename:" + literal(name) +
           ", error:'下载失败'});";
}

// Carries a specific reason, where the overload above has a fixed text.
std::string failed_by_url(std::string_view url, std::string_view name, std::string_view error) {
    return kPrefix + "updateByUrl(" + literal(url) + ", {state:'failed', filename:" + literal(name) +
           ", error:" + literal(error) + "});";
}

std::string incomplete_by_url(std::string_view url) {
    // Sends no filename, so the name from add stays; used when no saved path is known.
    return kPrefix + "updateByUrl(" + literal(url) + ", {state:'failed', error:'下载未完成'});";
}

}  // namespace orvik::downloads::scripts
