// Windows build only: sealing with the data protection service for the current user.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <dpapi.h>
#include <windows.h>

#include <cstdint>
#include <limits>
#include <string>

#include "platform/credential_sealer.hpp"

namespace orvik::platform {
namespace {

// The system's text for an error code, as UTF-8 (the ANSI form would garble non-English systems).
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

bool fits_blob(std::size_t size) {
    return static_cast<std::uint64_t>(size) <= std::numeric_limits<DWORD>::max();
}

// Copies the system's output and releases it, as the service requires.
Bytes take_output(DATA_BLOB& out) {
    Bytes copy(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    out.pbData = nullptr;
    return copy;
}

}  // namespace

const std::string& seal_failed_message() {
    static const std::string text = "Windows 凭据保护失败";
    return text;
}

const std::string& open_failed_message() {
    static const std::string text = "Windows 凭据解密失败";
    return text;
}

Result<Bytes> seal_for_current_user(const Bytes& plain) {
    if (!fits_blob(plain.size()))
        return Error(seal_failed_message(), Error("the data is too long to protect"));
    DATA_BLOB in{static_cast<DWORD>(plain.size()), const_cast<BYTE*>(plain.data())};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return Error(seal_failed_message(), Error(win_error_text(GetLastError())));
    }
    return take_output(out);
}

Result<Bytes> open_for_current_user(const Bytes& sealed) {
    if (!fits_blob(sealed.size())) return Error(open_failed_message(), Error("the data is too long to open"));
    DATA_BLOB in{static_cast<DWORD>(sealed.size()), const_cast<BYTE*>(sealed.data())};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return Error(open_failed_message(), Error(win_error_text(GetLastError())));
    }
    return take_output(out);
}

}  // namespace orvik::platform
