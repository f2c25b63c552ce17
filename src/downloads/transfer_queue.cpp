/*
 * Shares out each host's download slots between worker threads and slots held for the web view. A
 * slot is counted under the mutex before its work starts, and when the work ends it passes to the
 * host's next waiting job or is given up. Passing it on leaves the running count as it is. Threads
 * are started, downloads run and scripts sent with the mutex released.
 */
#include "downloads/transfer_queue.hpp"

#include <optional>
#include <system_error>
#include <thread>

#include "downloads/bridge_scripts.hpp"
#include "log/event_log.hpp"

namespace orvik::downloads {
namespace {

constexpr const char* kNoWorkerText = "下载任务初始化失败";

Error refused(Admission refusal, const std::string& origin) {
    write_log_line(std::string("download_refused reason=") + refusal_reason(refusal) + " origin=" + origin);
    return Error(refusal_text(refusal));
}

}  // namespace

// Unfinished downloads are summed over all hosts, running and waiting ones for this host alone.
// With 2 running and 1 waiting on A and 1 running on B, a request for A sees 4, 2 and 1. An
// unknown origin sees zeros for its own counts and gets no entry here.
Admission TransferQueue::admit_locked(const std::string& origin, bool can_wait) {
    DownloadLoad load;
    for (const auto& [name, host] : hosts_) {
        load.unfinished += host.running + host.waiting.size();
        if (name != origin) continue;
        load.running = host.running;
        load.waiting = host.waiting.size();
    }
    return admit(load, can_wait);
}

Status TransferQueue::submit(TransferJob job) {
    std::unique_lock lock(mutex_);
    const Admission admission = admit_locked(job.origin, true);
    if (admission == Admission::wait) {
        // Script and sink are taken before the job moves into the queue; once the lock is
        // released, another thread may already have removed it.
        const std::string waiting_script = scripts::waiting(job.id);
        const auto sink = job.sink;
        hosts_[job.origin].waiting.push_back(std::move(job));
        lock.unlock();
        (void)sink->eval_script(kRemoteWindowLabel, waiting_script);
        return ok_status();
    }
    if (admission != Admission::run) return refused(admission, job.origin);
    // Counted before the thread exists, so a submission arriving meanwhile sees the slot as used.
    ++hosts_[job.origin].running;
    lock.unlock();
    const std::string origin = job.origin;
    if (launch(std::move(job))) return ok_status();
    finished(origin);
    return Error(kNoWorkerText);
}

Result<std::shared_ptr<HostSlot>> TransferQueue::take_slot(const std::string& origin) {
    std::lock_guard lock(mutex_);
    const Admission admission = admit_locked(origin, false);
    if (admission != Admission::run) return refused(admission, origin);
    ++hosts_[origin].running;
    // HostSlot's constructor is private, open to this class as a friend but not to make_shared,
    // hence the plain new.
    return std::shared_ptr<HostSlot>(new HostSlot(shared_from_this(), origin));
}

// The job is gone even when this returns false, so callers copy the origin, id or sink they still
// need beforehand.
bool TransferQueue::launch(TransferJob job) {
    try {
        std::thread([self = shared_from_this(), job = std::move(job)]() mutable {
            self->work(std::move(job));
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

bool TransferQueue::drop_waiting(const std::string& id) {
    std::optional<TransferJob> dropped;
    {
        // Removal happens under the same lock a finishing worker takes, so a waiting job is either
        // dropped here or started there, never both.
        std::lock_guard lock(mutex_);
        for (auto& [origin, host] : hosts_) {
            for (auto it = host.waiting.begin(); it != host.waiting.end(); ++it) {
                if (it->id != id) continue;
                dropped = std::move(*it);
                host.waiting.erase(it);
                // The erase invalidates the iterator, so the loop must end here.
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
        // Held only to the end of this pass, so the next download runs unlocked. Testing for
        // waiting jobs and giving up the slot under one lock keeps a job from being queued between
        // the two.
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

// Called from HostSlot's destructor. With no thread of its own to continue on, it starts a worker
// for the next job, which inherits the slot without a change to the running count.
void TransferQueue::give_back(const std::string& origin) {
    std::unique_lock lock(mutex_);
    HostQueue& host = hosts_[origin];
    if (host.waiting.empty()) {
        if (--host.running == 0) hosts_.erase(origin);
        return;
    }
    TransferJob next = std::move(host.waiting.front());
    host.waiting.pop_front();
    lock.unlock();
    const std::string id = next.id;
    const auto sink = next.sink;
    if (launch(std::move(next))) return;
    // No worker took the job over, so the inherited slot is released and the job ends as failed,
    // its registry entry removed before the page is told.
    finished(origin);
    registry_.remove(id);
    (void)sink->eval_script(kRemoteWindowLabel, scripts::failure(id, kNoWorkerText));
}

}  // namespace orvik::downloads
