#pragma once
// Windows build only: a program's arguments written as the one command-line text Windows passes,
// quoted by the rules CommandLineToArgvW and the C runtime read it back with.

#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform {

// One argument, quoted only when it must be: spaces, tabs, double quotes or nothing at all.
std::wstring quote_argument(std::wstring_view argument);

// The arguments quoted and joined by single spaces.
std::wstring command_line(const std::vector<std::wstring>& arguments);

}  // namespace orvik::platform
