// The file takes the access list of its folder (the user's own data folder, or the host's state folder).
#include <windows.h>

#include <system_error>

#include "transport/secret_file.hpp"

namespace orvik::transport::detail {
namespace {

// Reads the calling thread's last error, so it has to run before another Win32 call can replace
// it.
std::string last_error_text() {
    return std::system_category().message(static_cast<int>(::GetLastError()));
}

}  // namespace

// Fills out from the start of the file and returns the bytes read. A shorter file is no error, and
// the rest of a longer one is left unread: with a 33-byte span a 32-byte file returns 32, a longer
// one 33.
Result<std::size_t> read_secret_file(const std::filesystem::path& path, std::span<std::uint8_t> out,
                                     std::string_view what) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return Error("cannot open " + std::string(what) + " " + path.string() + ": " + last_error_text());
    std::size_t have = 0;
    while (have < out.size()) {
        DWORD n = 0;
        if (!::ReadFile(h, out.data() + have, static_cast<DWORD>(out.size() - have), &n, nullptr)) {
            const std::string why = last_error_text();
            ::CloseHandle(h);
            return Error("cannot read " + std::string(what) + " " + path.string() + ": " + why);
        }
        // A successful read of zero bytes is the end of the file.
        if (n == 0) break;
        have += n;
    }
    ::CloseHandle(h);
    return have;
}

// The bytes go to a sibling ".tmp" file first, so a failure while writing or flushing leaves the
// old file at path as it was.
Status write_secret_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         std::string_view what) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    ::DeleteFileW(tmp.c_str());
    // CREATE_NEW fails if the name exists, so the handle belongs to a file made here; share mode 0
    // keeps others from opening it meanwhile.
    HANDLE h =
        ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return Error("cannot create " + std::string(what) + " " + tmp.string() + ": " + last_error_text());
    DWORD written = 0;
    bool ok = ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
              written == bytes.size() && ::FlushFileBuffers(h);
    std::string why = ok ? std::string() : last_error_text();
    ::CloseHandle(h);
    // The handle must be closed by now, since its share mode would block the rename. Write-through
    // makes the call return only after the move is on disk.
    if (ok && !::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ok = false;
        why = last_error_text();
    }
    if (!ok) {
        ::DeleteFileW(tmp.c_str());
        return Error("cannot write " + std::string(what) + " " + path.string() + ": " + why);
    }
    return ok_status();
}

}  // namespace orvik::transport::detail
