#include "downloads/transfer_queue.hpp"

#include <optional>
#include <system_error>
#include <thread>

#include "downloads/bridge_scripts.hpp"

namespace orvik::downloads {

bool TransferQueue::submit(TransferJob job) {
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
        std::thread([self = shared_from_this(), job = std::move(job)]() mutable {
            self->work(std::move(job));
        }).detach();
        return true;
    } catch (const std::system_error&) {
        finished(origin);
        return false;
    }
}

bool TransferQueue::drop_waiting(const std::string& id) {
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
    registry_.remove(id);
    (void)dropped->sink->eval_script(kRemoteWindowLabel, scripts::cancelled(id));
    return true;
}

void TransferQueue::work(TransferJob job) {
    const std::string origin = job.origin;
    for (;;) {
        run_download_worker(std::move(job), registry_);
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

void TransferQueue::finished(const std::string& origin) {
    std::lock_guard lock(mutex_);
    HostQueue& host = hosts_[origin];
    if (--host.running == 0 && host.waiting.empty()) hosts_.erase(origin);
}

}  // namespace orvik::downloads
