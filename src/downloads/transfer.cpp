/*
 * Runs one download from request to saved file. The fetch drives a receiver that opens a partial
 * file once the headers are in, writes the body to it and sends throttled progress; a closing step
 * then checks the result and either renames the file or deletes it. The cancel flag is looked at
 * before the request, with each piece of body, while waiting and once more at the end. The worker
 * sends the last script itself, after the registry entry is gone.
 */
#include "downloads/transfer.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include "common/path_text.hpp"
#include "common/text.hpp"
#include "downloads/bridge_scripts.hpp"
#include "downloads/file_names.hpp"
#include "downloads/http_fetch.hpp"
#include "downloads/interception.hpp"
#include "downloads/saved_files.hpp"

namespace orvik::downloads {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Least time between two progress scripts, however small the body pieces are.
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

Error errno_error(int err) {
    return Error(std::system_category().message(err));
}

Error no_space(std::uint64_t floor) {
    return Error(stopped_at_floor_text(floor));
}

Error size_mismatch(std::uint64_t downloaded, std::uint64_t declared) {
    return Error("下载大小不匹配：已读取 " + std::to_string(downloaded) + " 字节，响应声明 " +
                 std::to_string(declared) + " 字节");
}

// Holds the job by reference, so the job must outlive it. The folder, size and name are settled in
// on_head, and on_body relies on them and on the open partial file.
class Transfer final : public FetchReceiver {
public:
    explicit Transfer(const TransferJob& job) : job_(job) {}

    Status on_head(const ResponseHead& head) override {
        // A refused status ends the transfer before any file exists, so an error page is never
        // saved as the download.
        if (head.status < 200 || head.status > 299) {
            return Error("下载请求失败：HTTP " + std::to_string(head.status) + " " +
                         reason_phrase(head.status));
        }
        total_ = head.content_length;
        name_ = sanitize_file_name(chosen_name(head));
        auto folder = downloads_folder();
        if (!folder.ok()) return std::move(folder).error();
        // Must be set before room_for is called, which measures the free space of this folder.
        folder_ = *folder;
        // A declared size that would not fit above the floor is refused before anything is written.
        if (total_ && !room_for(*total_)) return no_space(job_.free_space_floor);
        auto partial = claim_partial_file(*folder, name_);
        if (!partial.ok()) return std::move(partial).error();
        partial_ = std::move(partial).value();
        // An unknown size is reported as 0, here and in the later progress and completion scripts.
        send(scripts::start(job_.id, name_, total_.value_or(0)));
        last_report_ = Clock::now();
        return ok_status();
    }

    Status on_body(const char* data, std::size_t size) override {
        if (job_.cancel->load()) return Error(std::string(kCancelledMarker));
        // The declared size may be a lie or missing: the floor is checked as the bytes come.
        if (!room_for(size)) return no_space(job_.free_space_floor);
        // A short count means the write failed; errno is read at once, before another call can
        // change it. Buffered data may still fail later, which the close in finish catches.
        if (std::fwrite(data, 1, size, partial_->file.get()) != size) return errno_error(errno);
        downloaded_ += size;
        if (Clock::now() - last_report_ >= kProgressInterval) {
            send(scripts::progress(job_.id, downloaded_, total_.value_or(0)));
            last_report_ = Clock::now();
        }
        return ok_status();
    }

    bool stop_requested() override { return job_.cancel->load(); }

    // Call once, after the fetch has returned. A cancel is tested first, so it wins over a fetch
    // error and also discards a body that arrived completely.
    Result<fs::path> finish(FetchOutcome outcome) {
        if (job_.cancel->load()) return fail(Error(std::string(kCancelledMarker)));
        if (!outcome.status.ok()) {
            // With 1000 bytes declared and 600 received, the page gets both figures in place of
            // the client's own text.
            if (outcome.body_short && total_) return fail(size_mismatch(downloaded_, *total_));
            return fail(std::move(outcome.status).error());
        }
        // The fetch reported success but on_head never opened a file, so there is nothing to save.
        if (!partial_) return fail(Error("no response"));
        // fclose ends the stream even when it fails, so ownership is given up first; otherwise
        // fail() would close it a second time. Closing before the rename also flushes the last
        // buffered bytes.
        std::FILE* file = partial_->file.release();
        if (std::fclose(file) != 0) return fail(errno_error(errno));
        if (total_ && *total_ != downloaded_) return fail(size_mismatch(downloaded_, *total_));
        auto saved = finish_partial_file(*partial_);
        if (!saved.ok()) return fail(std::move(saved).error());
        partial_.reset();
        // The throttle may have held back the last pieces, so the full count is sent once more
        // before the completion.
        send(scripts::progress(job_.id, downloaded_, total_.value_or(0)));
        return std::move(saved).value();
    }

    // Carries both the name announced at the start and the path really used, which differ when a
    // number was added.
    std::string completion_script(const fs::path& saved) const {
        return scripts::completion(job_.id, downloaded_, total_.value_or(0), name_, path_to_utf8(saved));
    }

private:
    bool room_for(std::uint64_t more) const {
        return downloads::room_for(folder_, more, job_.free_space_floor);
    }

    // The name the page handed over; else what the response or the URL says.
    std::string chosen_name(const ResponseHead& head) const {
        if (!trim_unicode_whitespace(job_.file_name).empty()) return job_.file_name;
        if (head.content_disposition) {
            if (auto declared = content_disposition_name(*head.content_disposition)) return *declared;
        }
        if (auto url = parse_download_url(job_.url)) return url_file_name(*url);
        return "download";
    }

    // A failed download leaves nothing behind: its partial file is removed whatever the cause.
    Error fail(Error error) {
        if (partial_) {
            // The file is closed before it is removed, because Windows normally refuses to delete
            // an open one. Failures before the claim have no partial file and just pass the error
            // through.
            partial_->file.reset();
            std::error_code ignored;
            fs::remove(partial_->path, ignored);
            partial_.reset();
        }
        return error;
    }

    void send(const std::string& script) { (void)job_.sink->eval_script(kRemoteWindowLabel, script); }

    const TransferJob& job_;
    std::optional<PartialFile> partial_;
    std::optional<std::uint64_t> total_;
    std::uint64_t downloaded_ = 0;
    std::string name_;
    fs::path folder_;
    Clock::time_point last_report_;
};

}  // namespace

TransferOutcome run_transfer(const TransferJob& job) {
    // Cancelled while it waited for its turn: no request at all.
    if (job.cancel->load()) return {Error(std::string(kCancelledMarker)), scripts::cancelled(job.id)};
    Transfer transfer(job);
    FetchOutcome fetched = http_fetch(job.url, job.origin, transfer);
    TransferOutcome outcome{transfer.finish(std::move(fetched)), {}};
    if (outcome.saved.ok()) {
        outcome.script = transfer.completion_script(*outcome.saved);
    } else {
        const std::string text = outcome.saved.error().text();
        // A cancel travels as an ordinary error and is told apart by its text alone, so the marker
        // must reach this point unchanged.
        outcome.script =
            text == kCancelledMarker ? scripts::cancelled(job.id) : scripts::failure(job.id, text);
    }
    return outcome;
}

void run_download_worker(TransferJob job, DownloadRegistry& registry) {
    TransferOutcome outcome = run_transfer(job);
    // Out of the registry before the page hears of the end: a click on the same link right after
    // "completed" must start a new download, not be taken for the one still running.
    registry.remove(job.id);
    (void)job.sink->eval_script(kRemoteWindowLabel, outcome.script);
}

}  // namespace orvik::downloads
