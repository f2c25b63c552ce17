#pragma once
// The process-wide table of running downloads, keyed by id, each with its cancel flag.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.hpp"

namespace orvik::downloads {

class DownloadRegistry {
public:
    static DownloadRegistry& instance();

    // Registers a running download; its worker reads the returned flag before each read.
    std::shared_ptr<std::atomic<bool>> add(const std::string& id);
    void remove(const std::string& id);
    // Sets the cancel flag; "download task not found or already finished" for an unknown id.
    Status cancel(const std::string& id);

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> cancel_flags_;
};

// The page command behind a download's "打开文件所在目录" button.
Status open_download_folder(const std::string& path);

}  // namespace orvik::downloads
