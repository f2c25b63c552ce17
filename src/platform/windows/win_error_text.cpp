// Windows build only.
#include "platform/windows/win_error_text.hpp"

#include "platform/windows/wide_text.hpp"

namespace orvik::platform {

std::string win_error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores a new buffer's address through the pointer argument,
    // hence the cast, and LocalFree must release it.
    const DWORD len = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring wide = len != 0 ? std::wstring(buffer, len) : std::wstring();
    LocalFree(buffer);
    // System messages end in a line break; trimming lets code 5 read "Access is denied. (os error
    // 5)" on one line.
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' '))
        wide.pop_back();
    if (wide.empty()) return "error " + std::to_string(code);
    return to_utf8(wide) + " (os error " + std::to_string(code) + ")";
}

Error last_win_error() {
    // Call it directly after the failing call, as later ones may overwrite the thread's code.
    return Error(win_error_text(GetLastError()));
}

}  // namespace orvik::platform
