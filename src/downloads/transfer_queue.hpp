#pragma once
// At most kTransfersPerHost downloads of one host run at once: the viewer's own transfers and the
// web view's downloads alike. Further transfers wait their turn in order, up to kWaitingPerHost;
// the web view's cannot wait and are refused. A worker thread that finishes takes the next waiting
// download of its host, so threads never outnumber the running transfers.
//
// One queue per application, owned by the front end (make_shared) and handed to the commands. It
// holds the registry of running downloads; detached workers and held slots keep the queue alive.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.hpp"
#include "downloads/download_limits.hpp"
#include "downloads/download_registry.hpp"
#include "downloads/transfer.hpp"

namespace orvik::downloads {

class HostSlot;

class TransferQueue : public std::enable_shared_from_this<TransferQueue> {
public:
    DownloadRegistry& registry() { return registry_; }

    // Runs the job on a worker now, or queues it behind its host's running downloads (the page then
    // shows it waiting). An error, with the text for the page, when the bounds refuse it or no
    // worker thread could be started; nothing is queued then.
    Status submit(TransferJob job);

    // A running slot of `origin` for a download the web view performs, held as long as the slot
    // lives. An error, with the text for the page, when the bounds refuse it.
    Result<std::shared_ptr<HostSlot>> take_slot(const std::string& origin);

    // Takes a waiting download out of the queue: its entry leaves the registry and the page hears
    // it was cancelled. False when it is not waiting (running, or unknown).
    bool drop_waiting(const std::string& id);

private:
    friend class HostSlot;

    struct HostQueue {
        std::size_t running = 0;
        std::deque<TransferJob> waiting;
    };

    // Under the lock.
    Admission admit_locked(const std::string& origin, bool can_wait);
    bool launch(TransferJob job);
    void work(TransferJob job);
    void finished(const std::string& origin);
    // A slot's download ended: its host's next waiting transfer takes the slot over.
    void give_back(const std::string& origin);

    DownloadRegistry registry_;
    std::mutex mutex_;
    std::map<std::string, HostQueue> hosts_;
};

// A running slot held by a download the web view performs.
class HostSlot {
public:
    ~HostSlot() { queue_->give_back(origin_); }
    HostSlot(const HostSlot&) = delete;
    HostSlot& operator=(const HostSlot&) = delete;

private:
    friend class TransferQueue;
    HostSlot(std::shared_ptr<TransferQueue> queue, std::string origin)
        : queue_(std::move(queue)), origin_(std::move(origin)) {}

    std::shared_ptr<TransferQueue> queue_;
    std::string origin_;
};

}  // namespace orvik::downloads
