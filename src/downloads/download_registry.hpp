#pragma once
// The application's table of running intercepted downloads: id -> URL and cancel flag.
// The lock is held only for a lookup, an insertion or a removal, never across file or network work.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace orvik::downloads {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class DownloadRegistry {
public:
    // True while a download of exactly this URL text runs.
    bool running(const std::string& url);
    // Registers a running download; null when one of the same URL already runs, or once the
    // application quits.
    CancelFlag add(const std::string& id, const std::string& url);
    void remove(const std::string& id);
    // Sets the cancel flag; "download task not found or already finished" for an unknown id.
    Status cancel(const std::string& id);

    // The application is quitting: every running download is cancelled (its worker removes its
    // partial file, then its entry). `idle` runs once no entry is left: at once when none is, else
    // on the thread of the worker that removes the last one, outside the lock.
    void cancel_all(std::function<void()> idle);

private:
    struct Entry {
        std::string url;
        CancelFlag cancel;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::vector<std::function<void()>> on_idle_;
    bool quitting_ = false;
};

}  // namespace orvik::downloads
