#include "persistence/atomic_file.hpp"

#include <atomic>
#include <string>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace orvik::persistence {
namespace {

namespace fs = std::filesystem;

// Unique within the process by the counter, across processes by the process id.
fs::path temp_path_for(const fs::path& target, unsigned long pid) {
    static std::atomic<unsigned> counter{0};
    std::string name = "." + target.filename().string() + "." + std::to_string(pid) + "." +
                       std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
    return target.parent_path() / name;
}

}  // namespace

#ifndef _WIN32

namespace {

std::string errno_text(int err) {
    return std::system_category().message(err);
}

Status write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(errno_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return ok_status();
}

// Makes the rename itself durable; a failure here leaves a correct file, so it is not reported.
void sync_directory(const fs::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

Status replace_file_atomically(const fs::path& target, std::string_view bytes) {
    fs::path temp;
    int fd = -1;
    // A stale temporary file of a killed process with a reused pid is simply skipped.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = temp_path_for(target, static_cast<unsigned long>(::getpid()));
        // New files are the user's alone (the configuration holds sealed credentials).
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return Error(errno_text(errno));
    }
    if (fd < 0) return Error(errno_text(EEXIST));

    // Keep the permissions the user gave the old file, as an in-place write would.
    struct stat old_stat {};
    if (::stat(target.c_str(), &old_stat) == 0 && S_ISREG(old_stat.st_mode)) {
        ::fchmod(fd, old_stat.st_mode & 07777);
    }

    auto fail = [&](int err) -> Status {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return Error(errno_text(err));
    };

    if (Status written = write_all(fd, bytes); !written.ok()) {
        ::close(fd);
        ::unlink(temp.c_str());
        return written;
    }
    if (::fsync(fd) != 0) return fail(errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
    sync_directory(target.parent_path());
    return ok_status();
}

#else  // _WIN32

namespace {

// The system's text for an error code, as UTF-8.
std::string win_error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD len = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring wide = len != 0 ? std::wstring(buffer, len) : std::wstring();
    LocalFree(buffer);
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' '))
        wide.pop_back();
    if (wide.empty()) return "error " + std::to_string(code);
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr,
                        nullptr);
    return out + " (os error " + std::to_string(code) + ")";
}

}  // namespace

Status replace_file_atomically(const fs::path& target, std::string_view bytes) {
    fs::path temp;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temp = temp_path_for(target, GetCurrentProcessId());
        file =
            CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
            return Error(win_error_text(GetLastError()));
        }
    }
    if (file == INVALID_HANDLE_VALUE) return Error(win_error_text(ERROR_FILE_EXISTS));

    auto fail = [&](DWORD code) -> Status {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        DeleteFileW(temp.c_str());
        return Error(win_error_text(code));
    };

    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) return fail(GetLastError());
        done += written;
    }
    if (!FlushFileBuffers(file)) return fail(GetLastError());
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail(GetLastError());
    }
    return ok_status();
}

#endif

}  // namespace orvik::persistence
