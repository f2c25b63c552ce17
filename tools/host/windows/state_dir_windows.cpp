#include <windows.h>

#include <shlobj.h>

#include <string>
#include <system_error>

#include "common/path_text.hpp"
#include "host/state_dir.hpp"
#include "host/windows/state_acl_windows.hpp"

namespace orvik::host {
namespace {

Error last_error(std::string what) {
    return Error(std::move(what) + ": " + std::system_category().message(static_cast<int>(::GetLastError())));
}

}  // namespace

// %ProgramData%\Orvik Host: the service's, beside no user's profile.
Result<std::filesystem::path> default_state_dir() {
    PWSTR folder = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &folder);
    if (FAILED(hr)) {
        ::CoTaskMemFree(folder);
        return Error("no state folder: the ProgramData folder is unknown; set --state-dir");
    }
    std::filesystem::path dir = std::filesystem::path(folder) / L"Orvik Host";
    ::CoTaskMemFree(folder);
    return dir;
}

// Checked on every start, not only at creation: a folder restored from a backup or loosened by hand
// must not go on holding credentials anyone can read.
Status ensure_state_dir(const std::filesystem::path& dir) {
    const bool service_folder = is_service_state_dir(dir);
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return check_private_state_dir(dir, service_folder);
    return create_private_state_dir(dir, service_folder);
}

bool is_service_state_dir(const std::filesystem::path& dir) {
    auto service = default_state_dir();
    if (!service) return false;
    std::error_code ec;
    const std::wstring a = std::filesystem::weakly_canonical(dir, ec).wstring();
    const std::wstring b = std::filesystem::weakly_canonical(*service, ec).wstring();
    // Windows paths compare without regard to case.
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

Status write_private_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
    // Unique per process; writers within one process are serialised by the credentials' lock.
    std::filesystem::path temp = target;
    temp += L"." + std::to_wstring(::GetCurrentProcessId()) + L".tmp";
    HANDLE file =
        ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return last_error("cannot create a temporary file beside " + path_to_utf8(target));
    DWORD written = 0;
    const bool wrote = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                       written == bytes.size() && ::FlushFileBuffers(file);
    if (!wrote) {
        Error error = last_error("cannot write " + path_to_utf8(temp));
        ::CloseHandle(file);
        ::DeleteFileW(temp.c_str());
        return error;
    }
    ::CloseHandle(file);
    // Write-through: the replace is on disk when the call returns.
    if (!::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        Error error = last_error("cannot replace " + path_to_utf8(target));
        ::DeleteFileW(temp.c_str());
        return error;
    }
    return ok_status();
}

}  // namespace orvik::host
