// Windows build only: sealing with the data protection service for the current user.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <dpapi.h>

#include <cstdint>
#include <limits>
#include <string>

#include "platform/credential_sealer.hpp"
#include "platform/windows/win_error_text.hpp"

namespace orvik::platform {
namespace {

// A blob's length is a DWORD: 4294967295 bytes still fit, while 4294967296 would be cut to 0 by
// the casts below.
bool fits_blob(std::size_t size) {
    return static_cast<std::uint64_t>(size) <= std::numeric_limits<DWORD>::max();
}

// Copies the system's output and releases it, as the service requires.
Bytes take_output(DATA_BLOB& out) {
    Bytes copy(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    // The caller's blob is cleared too, so it keeps no pointer to freed memory.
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

// Errors come in two layers: the fixed message outside, the cause inside.
Result<Bytes> seal_for_current_user(const Bytes& plain) {
    if (!fits_blob(plain.size()))
        return Error(seal_failed_message(), Error("the data is too long to protect"));
    // The cast is needed because DATA_BLOB has no const form; the input is only read.
    DATA_BLOB in{static_cast<DWORD>(plain.size()), const_cast<BYTE*>(plain.data())};
    DATA_BLOB out{};
    // With prompts forbidden, a call that would need one fails instead of waiting for the user.
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return Error(seal_failed_message(), Error(win_error_text(GetLastError())));
    }
    return take_output(out);
}

Result<Bytes> open_for_current_user(const Bytes& sealed) {
    if (!fits_blob(sealed.size())) return Error(open_failed_message(), Error("the data is too long to open"));
    DATA_BLOB in{static_cast<DWORD>(sealed.size()), const_cast<BYTE*>(sealed.data())};
    DATA_BLOB out{};
    // The optional entropy stays null as in sealing; a value given on one side only would make
    // opening fail. Altered data is refused here rather than returned as wrong bytes.
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return Error(open_failed_message(), Error(win_error_text(GetLastError())));
    }
    return take_output(out);
}

}  // namespace orvik::platform
