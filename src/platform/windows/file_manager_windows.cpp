// Windows build only: explorer.exe with the file selected, else its folder.
#include <windows.h>

#include <string>

#include "platform/file_manager.hpp"

namespace orvik::platform {

namespace {

Status start_explorer(std::wstring arguments) {
    std::wstring command = L"explorer.exe " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return Error("os error " + std::to_string(GetLastError()));
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return ok_status();
}

std::wstring backslashes(std::wstring text) {
    for (auto& c : text) {
        if (c == L'/') c = L'\\';
    }
    return text;
}

}  // namespace

bool is_absolute_path(const std::filesystem::path& path) {
    return path.is_absolute();
}

Status reveal_in_file_manager(const std::filesystem::path& file) {
    if (start_explorer(L"/select,\"" + backslashes(file.wstring()) + L"\"").ok()) return ok_status();
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : file;
    return start_explorer(L"\"" + backslashes(folder.wstring()) + L"\"");
}

}  // namespace orvik::platform
