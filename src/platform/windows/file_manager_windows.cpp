// Windows build only: explorer.exe with the file selected, else its folder. The program is named by
// its full path in the Windows folder and its arguments are quoted one by one: no shell reads them.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <vector>

#include "platform/file_manager.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/win_error_text.hpp"

namespace orvik::platform {

namespace {

Result<std::wstring> explorer_path() {
    wchar_t folder[MAX_PATH + 1] = {};
    const UINT length = GetWindowsDirectoryW(folder, MAX_PATH);
    if (length == 0 || length > MAX_PATH) return last_win_error();
    return std::wstring(folder, length) + L"\\explorer.exe";
}

Status start_explorer(std::vector<std::wstring> arguments) {
    auto program = explorer_path();
    if (!program) return std::move(program).error();
    arguments.insert(arguments.begin(), *program);
    std::wstring line = command_line(arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return last_win_error();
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
    if (start_explorer({L"/select,", backslashes(file.wstring())}).ok()) return ok_status();
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : file;
    return start_explorer({backslashes(folder.wstring())});
}

}  // namespace orvik::platform
