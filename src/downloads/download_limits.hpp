#pragma once
// How many downloads run and wait, and which are refused beyond that: the same bounds for the
// downloads the viewer fetches itself and those the web view performs. Pure; the caller counts.

#include <cstddef>
#include <string>

namespace orvik::downloads {

// Running at once per host, of either kind.
inline constexpr std::size_t kTransfersPerHost = 4;
// Fetched downloads of one host waiting for a running slot (the web view's cannot wait).
inline constexpr std::size_t kWaitingPerHost = 64;
// Running and waiting downloads of every host together; well under what the downloads panel keeps,
// so a refusal always finds room there.
inline constexpr std::size_t kUnfinishedDownloads = 128;

struct DownloadLoad {
    std::size_t running = 0;     // the host's running downloads, both kinds
    std::size_t waiting = 0;     // the host's fetched downloads waiting for a slot
    std::size_t unfinished = 0;  // running and waiting downloads of every host
};

enum class Admission { run, wait, host_busy, queue_full, too_many };

// `can_wait`: a fetched download may wait for a slot; the web view's starts at once or not at all.
Admission admit(const DownloadLoad& load, bool can_wait);

// What the downloads panel shows on a refused download.
std::string refusal_text(Admission refusal);
// The refusal's name in log lines.
const char* refusal_reason(Admission refusal);

}  // namespace orvik::downloads
