// orvik-viewer:// links registered for the current user under HKCU\Software\Classes.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/link_scheme.hpp"

namespace orvik::app {
namespace {

// Relative to HKEY_CURRENT_USER. The test deletes this whole tree before and after its checks.
constexpr const wchar_t* kKey = L"Software\\Classes\\orvik-viewer";

// Reads one string value; a null name means the key's default value. A value that is missing or of
// another type gives nullopt, which keeps it apart from one that exists but is empty.
std::optional<std::wstring> value_of(const std::wstring& subkey, const wchar_t* name) {
    DWORD size = 0;
    // The first call has no buffer and only asks for the size, which comes back in bytes.
    if (RegGetValueW(HKEY_CURRENT_USER, subkey.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_CURRENT_USER, subkey.c_str(), name, RRF_RT_REG_SZ, nullptr, text.data(), &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    // The size includes the terminator, so the text is cut there: "ab" takes 6 bytes, makes 3
    // characters and ends up as 2.
    text.resize(wcslen(text.c_str()));
    return text;
}

TEST(WindowsLinkScheme, RegistersTheProgramForTheCurrentUser) {
    // Values left by an earlier run could satisfy the checks below, so the test starts without the
    // key.
    RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    // The space shows that the path gets quoted, and the Chinese characters that it stays in wide
    // form all the way.
    const std::filesystem::path exe(L"C:\\Program Files\\Orvik \u67e5\u770b\u5668\\orvik-viewer.exe");
    for (int round = 0; round < 2; ++round) {  // registering again changes nothing
        SCOPED_TRACE(round);
        const Status registered = register_link_scheme(exe);
        ASSERT_TRUE(registered.ok()) << registered.error().text();
        const std::wstring key = kKey;
        EXPECT_EQ(value_of(key, nullptr), L"URL:Orvik Viewer");
        EXPECT_EQ(value_of(key, L"URL Protocol"), L"");
        // The icon index stays outside the quotes; inside them it would be part of the file name.
        EXPECT_EQ(value_of(key + L"\\DefaultIcon", nullptr), L"\"" + exe.wstring() + L"\",0");
        // The link arrives as one quoted argument, whatever it holds.
        EXPECT_EQ(value_of(key + L"\\shell\\open\\command", nullptr), L"\"" + exe.wstring() + L"\" \"%1\"");
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
}

}  // namespace
}  // namespace orvik::app
