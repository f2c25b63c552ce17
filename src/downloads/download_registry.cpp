#include "downloads/download_registry.hpp"

#include "platform/file_manager.hpp"

namespace orvik::downloads {

DownloadRegistry& DownloadRegistry::instance() {
    static DownloadRegistry registry;
    return registry;
}

std::shared_ptr<std::atomic<bool>> DownloadRegistry::add(const std::string& id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    cancel_flags_[id] = flag;
    return flag;
}

void DownloadRegistry::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    cancel_flags_.erase(id);
}

Status DownloadRegistry::cancel(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = cancel_flags_.find(id);
    if (it == cancel_flags_.end()) return Error("download task not found or already finished");
    it->second->store(true);
    return ok_status();
}

Status open_download_folder(const std::string& path) {
    if (path.empty() || !platform::is_absolute_path(path)) return Error("下载文件路径无效");
    if (auto started = platform::reveal_in_file_manager(path); !started.ok()) {
        return Error("无法打开下载文件夹：" + started.error().text());
    }
    return ok_status();
}

}  // namespace orvik::downloads
