#pragma once
// At most kTransfersPerHost intercepted downloads of one host run at once; more wait their turn in
// order. A worker thread that finishes takes the next waiting download of its host, so threads
// never outnumber the running transfers.
//
// One queue per application, owned by the front end (make_shared) and handed to the commands. It
// holds the registry of running downloads; detached workers keep the queue alive until they end.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "downloads/download_registry.hpp"
#include "downloads/transfer.hpp"

namespace orvik::downloads {

inline constexpr std::size_t kTransfersPerHost = 4;

class TransferQueue : public std::enable_shared_from_this<TransferQueue> {
public:
    DownloadRegistry& registry() { return registry_; }

    // Runs the job on a worker now, or queues it behind its host's running ones (the page then
    // shows it waiting). False when no worker thread could be started; nothing is queued then.
    bool submit(TransferJob job);

    // Takes a waiting download out of the queue: its entry leaves the registry and the page hears
    // it was cancelled. False when it is not waiting (running, or unknown).
    bool drop_waiting(const std::string& id);

private:
    struct HostQueue {
        std::size_t running = 0;
        std::deque<TransferJob> waiting;
    };

    void work(TransferJob job);
    void finished(const std::string& origin);

    DownloadRegistry registry_;
    std::mutex mutex_;
    std::map<std::string, HostQueue> hosts_;
};

}  // namespace orvik::downloads
