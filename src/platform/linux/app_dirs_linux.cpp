#include <cstdlib>
#include <system_error>

#include "platform/app_dirs.hpp"

namespace orvik::platform {
namespace {

// XDG base directory rules: $XDG_DATA_HOME if absolute, else $HOME/.local/share.
std::filesystem::path user_data_root() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / ".local" / "share";
    }
    return {};
}

}  // namespace

std::filesystem::path app_data_dir() {
    std::filesystem::path root = user_data_root();
    if (root.empty()) root = ".";
    std::filesystem::path dir = root / "Orvik Viewer";
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    return dir;
}

}  // namespace orvik::platform
