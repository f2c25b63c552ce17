#include "downloads/transfer_queue.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "downloads/bridge_scripts.hpp"

namespace orvik::downloads {
namespace {

struct HostQueue {
    std::size_t running = 0;
    std::deque<TransferJob> waiting;
};

class TransferQueue {
public:
    static TransferQueue& instance() {
        // Never destroyed: detached workers may still finish while the process exits.
        static TransferQueue* queue = new TransferQueue;
        return *queue;
    }

    bool submit(TransferJob job) {
        std::unique_lock lock(mutex_);
        HostQueue& host = hosts_[job.origin];
        if (host.running >= kTransfersPerHost) {
            const std::string waiting_script = scripts::waiting(job.id);
            const auto sink = job.sink;
            host.waiting.push_back(std::move(job));
            lock.unlock();
            (void)sink->eval_script(kRemoteWindowLabel, waiting_script);
            return true;
        }
        ++host.running;
        lock.unlock();
        const std::string origin = job.origin;
        try {
            std::thread([this, job = std::move(job)]() mutable { work(std::move(job)); }).detach();
            return true;
        } catch (const std::system_error&) {
            finished(origin);
            return false;
        }
    }

    bool drop(const std::string& id) {
        std::optional<TransferJob> dropped;
        {
            std::lock_guard lock(mutex_);
            for (auto& [origin, host] : hosts_) {
                for (auto it = host.waiting.begin(); it != host.waiting.end(); ++it) {
                    if (it->id != id) continue;
                    dropped = std::move(*it);
                    host.waiting.erase(it);
                    break;
                }
                if (dropped) break;
            }
        }
        if (!dropped) return false;
        DownloadRegistry::instance().remove(id);
        (void)dropped->sink->eval_script(kRemoteWindowLabel, scripts::cancelled(id));
        return true;
    }

private:
    void work(TransferJob job) {
        const std::string origin = job.origin;
        for (;;) {
            run_download_worker(std::move(job));
            std::lock_guard lock(mutex_);
            HostQueue& host = hosts_[origin];
            if (host.waiting.empty()) {
                if (--host.running == 0) hosts_.erase(origin);
                return;
            }
            job = std::move(host.waiting.front());
            host.waiting.pop_front();
        }
    }

    void finished(const std::string& origin) {
        std::lock_guard lock(mutex_);
        HostQueue& host = hosts_[origin];
        if (--host.running == 0 && host.waiting.empty()) hosts_.erase(origin);
    }

    std::mutex mutex_;
    std::map<std::string, HostQueue> hosts_;
};

}  // namespace

bool submit_transfer(TransferJob job) {
    return TransferQueue::instance().submit(std::move(job));
}

bool drop_waiting_transfer(const std::string& id) {
    return TransferQueue::instance().drop(id);
}

}  // namespace orvik::downloads
