#pragma once
// The process-wide table of running intercepted downloads: id -> URL and cancel flag.
// The lock is held only for a lookup, an insertion or a removal, never across file or network work.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.hpp"

namespace orvik::downloads {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class DownloadRegistry {
public:
    static DownloadRegistry& instance();

    // True while a download of exactly this URL text runs.
    bool running(const std::string& url);
    // Registers a running download; null when one of the same URL already runs.
    CancelFlag add(const std::string& id, const std::string& url);
    void remove(const std::string& id);
    // Sets the cancel flag; "download task not found or already finished" for an unknown id.
    Status cancel(const std::string& id);

private:
    struct Entry {
        std::string url;
        CancelFlag cancel;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

}  // namespace orvik::downloads
