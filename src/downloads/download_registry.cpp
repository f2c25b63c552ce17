/*
 * Tracks running downloads under one mutex and signals cancellation through flags shared with the
 * workers. Cancelling only sets a flag; the entry stays, and blocks its URL, until remove is
 * called, which also triggers the callbacks waiting for the table to empty.
 */
#include "downloads/download_registry.hpp"

#include <algorithm>

namespace orvik::downloads {

bool DownloadRegistry::running(const std::string& url) {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.second.url == url; });
}

CancelFlag DownloadRegistry::add(const std::string& id, const std::string& url) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    // Checked under the same lock that cancel_all takes, so no entry can slip in after its sweep.
    if (quitting_) return nullptr;
    for (const auto& [_, entry] : entries_) {
        if (entry.url == url) return nullptr;
    }
    entries_.insert_or_assign(id, Entry{url, flag});
    return flag;
}

void DownloadRegistry::remove(const std::string& id) {
    std::vector<std::function<void()>> idle;
    {
        std::lock_guard lock(mutex_);
        entries_.erase(id);
        // Swapping empties the list, so each callback runs once.
        if (entries_.empty()) idle.swap(on_idle_);
    }
    // Runs unlocked, so a callback may call back into the registry without deadlock.
    for (auto& call : idle) call();
}

void DownloadRegistry::cancel_all(std::function<void()> idle) {
    {
        std::lock_guard lock(mutex_);
        quitting_ = true;
        for (auto& [_, entry] : entries_) entry.cancel->store(true);
        if (!entries_.empty()) {
            on_idle_.push_back(std::move(idle));
            return;
        }
    }
    idle();
}

Status DownloadRegistry::cancel(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return Error("download task not found or already finished");
    it->second.cancel->store(true);
    return ok_status();
}

}  // namespace orvik::downloads
