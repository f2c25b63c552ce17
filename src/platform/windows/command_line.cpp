// Windows build only.
#include "platform/windows/command_line.hpp"

namespace orvik::platform {

std::wstring quote_argument(std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
        return std::wstring(argument);
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count double only before a quote; a quote itself is escaped.
        if (c == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');  // before the closing quote
    out.push_back(L'"');
    return out;
}

std::wstring command_line(const std::vector<std::wstring>& arguments) {
    std::wstring out;
    for (const auto& argument : arguments) {
        if (!out.empty()) out.push_back(L' ');
        out += quote_argument(argument);
    }
    return out;
}

}  // namespace orvik::platform
