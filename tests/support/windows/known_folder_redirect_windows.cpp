/*
 * Points one of the current user's shell folder values at another folder for as long as an object
 * lives. The constructor saves the old text, if any, before writing the new one; the destructor
 * writes it back, or deletes the value if there was none. Overlapping redirects of one name must
 * end in reverse order, or a stale text is restored last.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <stdexcept>
#include <vector>

#include "support/windows/known_folder_redirect.hpp"

namespace orvik::test {
namespace {

constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

HKEY open_key() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        throw std::runtime_error("cannot open the User Shell Folders key");
    return key;
}

void set_value(HKEY key, const std::wstring& name, const std::wstring& value) {
    // The registry wants bytes including the terminator: 7 characters take 16 bytes.
    const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    if (RegSetValueExW(key, name.c_str(), 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       bytes) != ERROR_SUCCESS)
        throw std::runtime_error("cannot set a User Shell Folders value");
}

}  // namespace

KnownFolderRedirect::KnownFolderRedirect(std::wstring value_name, const std::filesystem::path& folder)
    : name_(std::move(value_name)) {
    HKEY key = open_key();
    DWORD size = 0;
    // The first call only asks for the size. RRF_NOEXPAND keeps variables such as %USERPROFILE%
    // unexpanded, so the restored text matches the saved one.
    if (RegGetValueW(key, nullptr, name_.c_str(), RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                     nullptr, nullptr, &size) == ERROR_SUCCESS) {
        std::vector<wchar_t> old(size / sizeof(wchar_t) + 1);
        if (RegGetValueW(key, nullptr, name_.c_str(), RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                         nullptr, old.data(), &size) == ERROR_SUCCESS)
            old_ = std::wstring(old.data());
    }
    set_value(key, name_, folder.wstring());
    RegCloseKey(key);
}

KnownFolderRedirect::~KnownFolderRedirect() {
    HKEY key = open_key();
    if (old_) {
        set_value(key, name_, *old_);
    } else {
        RegDeleteValueW(key, name_.c_str());
    }
    RegCloseKey(key);
}

}  // namespace orvik::test
