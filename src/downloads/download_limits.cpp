/*
 * Decides from the caller's counts whether a download runs, waits or is refused, and words the
 * refusals for the panel and the log. It holds no state, so the counts must be current when it is
 * asked.
 */
#include "downloads/download_limits.hpp"

namespace orvik::downloads {

Admission admit(const DownloadLoad& load, bool can_wait) {
    // The overall bound comes first: at 128 unfinished, even an idle host's download is refused.
    if (load.unfinished >= kUnfinishedDownloads) return Admission::too_many;
    if (load.running < kTransfersPerHost) return Admission::run;
    if (!can_wait) return Admission::host_busy;
    // Reached only with all slots taken: 4 running and 63 waiting still gives wait, 64 gives
    // queue_full.
    if (load.waiting >= kWaitingPerHost) return Admission::queue_full;
    return Admission::wait;
}

std::string refusal_text(Admission refusal) {
    switch (refusal) {
        case Admission::host_busy:
            return "此主机同时进行的下载已达 " + std::to_string(kTransfersPerHost) + " 个，请等其完成后再试";
        case Admission::queue_full:
            return "此主机排队等待的下载已达 " + std::to_string(kWaitingPerHost) + " 个，已拒绝";
        case Admission::too_many:
            return "未完成的下载已达 " + std::to_string(kUnfinishedDownloads) + " 个，已拒绝";
        // Not refusals, so the text is empty.
        case Admission::run:
        case Admission::wait:
            break;
    }
    return {};
}

const char* refusal_reason(Admission refusal) {
    switch (refusal) {
        case Admission::host_busy:
            return "host_busy";
        case Admission::queue_full:
            return "queue_full";
        case Admission::too_many:
            return "too_many";
        case Admission::run:
        case Admission::wait:
            break;
    }
    return "none";
}

}  // namespace orvik::downloads
