#include <windows.h>

#include "host/file_lock.hpp"

namespace orvik::host {

struct FileLock::Held {
    HANDLE file;
    ~Held() { ::CloseHandle(file); }
};

FileLock::FileLock(const std::filesystem::path& path) {
    // Others may open it too (they wait in LockFileEx), but never delete it under a holder.
    HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    held_.reset(new Held{file});
    OVERLAPPED whole{};
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) held_.reset();
}

FileLock::~FileLock() = default;

}  // namespace orvik::host
