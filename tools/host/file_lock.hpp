#pragma once
// An exclusive lock on a file that serialises read-modify-write cycles of several processes (the
// credential commands and a running host). linux/ uses flock, windows/ LockFileEx.

#include <filesystem>
#include <memory>

namespace orvik::host {

class FileLock {
public:
    // Creates the lock file if missing and waits for the lock.
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();  // closing drops the lock
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool ok() const { return held_ != nullptr; }

private:
    struct Held;
    std::unique_ptr<Held> held_;
};

}  // namespace orvik::host
