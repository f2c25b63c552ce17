// Arguments quoted into one command line come back whole from the system's own parser.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/command_line.hpp"

namespace orvik::platform {
namespace {

std::vector<std::wstring> parsed(const std::wstring& line) {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> out(argv, argv + count);
    LocalFree(argv);
    return out;
}

TEST(CommandLine, EveryArgumentComesBackAsItWasGiven) {
    const std::vector<std::wstring> cases[] = {
        {L"C:\\Windows\\explorer.exe", L"/select,", L"C:\\Users\\\u5f20\u4e09\\Downloads\\a b.mp4"},
        {L"prog", L"", L"x"},
        {L"prog", L"C:\\folder with space\\"},       // a trailing backslash must not eat the closing quote
        {L"prog", L"a\"b", L"\\\"", L"c\\\\\"d"},    // quotes and backslashes before them
        {L"prog", L"tab\there", L"& | > %PATH% ^"},  // no shell reads this line
    };
    for (const auto& arguments : cases) {
        const std::wstring line = command_line(arguments);
        EXPECT_EQ(parsed(line), arguments) << std::string(line.begin(), line.end());
    }
}

TEST(CommandLine, PlainArgumentsAreLeftUnquoted) {
    EXPECT_EQ(command_line({L"C:\\Windows\\explorer.exe", L"/select,", L"C:\\x.txt"}),
              L"C:\\Windows\\explorer.exe /select, C:\\x.txt");
}

}  // namespace
}  // namespace orvik::platform
