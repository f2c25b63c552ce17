#include "downloads/download_registry.hpp"

#include <algorithm>

namespace orvik::downloads {

DownloadRegistry& DownloadRegistry::instance() {
    // Never destroyed: detached workers may still remove their entry while the process exits.
    static DownloadRegistry* registry = new DownloadRegistry;
    return *registry;
}

bool DownloadRegistry::running(const std::string& url) {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.second.url == url; });
}

CancelFlag DownloadRegistry::add(const std::string& id, const std::string& url) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    for (const auto& [_, entry] : entries_) {
        if (entry.url == url) return nullptr;
    }
    entries_.insert_or_assign(id, Entry{url, flag});
    return flag;
}

void DownloadRegistry::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
}

Status DownloadRegistry::cancel(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return Error("download task not found or already finished");
    it->second.cancel->store(true);
    return ok_status();
}

}  // namespace orvik::downloads
