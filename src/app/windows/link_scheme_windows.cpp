// Built only on Windows: orvik-viewer:// under HKEY_CURRENT_USER\Software\Classes.
#include <string>

#include "app/link_scheme.hpp"
#include "platform/windows/win_error_text.hpp"

namespace orvik::app {

namespace {

// Creates the key, or opens it if it exists, and overwrites one string value; a null name sets the
// key's default value. An error is headed by the API call that failed, and the key is closed
// before the second check so that both outcomes release it.
Status set_value(HKEY root, const std::wstring& subkey, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(root, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                              nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS)
        return Error("RegCreateKeyExW", Error(platform::win_error_text(static_cast<DWORD>(rc))));
    // The size is in bytes and counts the terminating null: three characters give (3 + 1) * 2 = 8.
    const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS)
        return Error("RegSetValueExW", Error(platform::win_error_text(static_cast<DWORD>(rc))));
    return ok_status();
}

}  // namespace

// Stops at the first error and leaves the values already written in place.
Status register_link_scheme(const std::filesystem::path& executable) {
    const std::wstring base = L"Software\\Classes\\orvik-viewer";
    const std::wstring exe = executable.wstring();
    // Paths cannot contain a double quote on Windows, so quoting them is enough.
    const std::wstring command = L"\"" + exe + L"\" \"%1\"";
    if (auto s = set_value(HKEY_CURRENT_USER, base, nullptr, L"URL:Orvik Viewer"); !s) return s;
    // The presence of this value is what marks the class as a URL scheme.
    if (auto s = set_value(HKEY_CURRENT_USER, base, L"URL Protocol", L""); !s) return s;
    if (auto s = set_value(HKEY_CURRENT_USER, base + L"\\DefaultIcon", nullptr, L"\"" + exe + L"\",0"); !s)
        return s;
    // Windows puts the opened link in place of %1.
    return set_value(HKEY_CURRENT_USER, base + L"\\shell\\open\\command", nullptr, command);
}

}  // namespace orvik::app
