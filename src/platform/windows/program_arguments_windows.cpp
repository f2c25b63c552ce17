#include <windows.h>

#include <shellapi.h>

#include "platform/program_arguments.hpp"
#include "platform/windows/wide_text.hpp"

namespace orvik::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    // The C runtime splits the same line by the same rules, so the counts agree unless it failed.
    if (wide == nullptr || count != argc) {
        if (wide != nullptr) ::LocalFree(wide);
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) arguments.push_back(to_utf8(wide[i]));
    ::LocalFree(wide);
    return arguments;
}

}  // namespace orvik::platform
