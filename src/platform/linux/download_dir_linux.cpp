// XDG_DOWNLOAD_DIR from the user-dirs.dirs file that xdg-user-dirs keeps, else ~/Downloads.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/download_dir.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;

// An unset, empty or relative HOME falls through to the password database; the result is an
// absolute path or nothing.
std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home);
    if (const passwd* entry = ::getpwuid(::getuid());
        entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') {
        return fs::path(entry->pw_dir);
    }
    return std::nullopt;
}

// The value of one line `XDG_DOWNLOAD_DIR="..."`: a double-quoted text, either absolute or starting
// with $HOME, with backslash escapes as the shell reads them. Anything else is ignored.
std::optional<fs::path> parse_value(std::string_view value, const std::optional<fs::path>& home) {
    if (value.size() < 2 || value.front() != '"') return std::nullopt;
    std::string text;
    bool closed = false;
    for (std::size_t i = 1; i < value.size(); ++i) {
        const char c = value[i];
        // The character after a backslash is taken as it stands, so an escaped quote does not end
        // the text. A lone backslash at the very end is kept as text, but the value is then
        // unclosed and refused below.
        if (c == '\\' && i + 1 < value.size()) {
            text += value[++i];
        } else if (c == '"') {
            closed = true;
            break;
        } else {
            text += c;
        }
    }
    if (!closed) return std::nullopt;
    // With a home of /home/u, "$HOME/Files" leaves the rest "/Files" and gives /home/u/Files.
    // "$HOMEX/Files" leaves "X/Files" and is refused, since that names another variable.
    if (text.starts_with("$HOME")) {
        const std::string_view rest = std::string_view(text).substr(5);
        if (!home || (!rest.empty() && rest.front() != '/')) return std::nullopt;
        std::string joined = home->string();
        joined += rest;
        return fs::path(joined).lexically_normal();
    }
    if (text.starts_with('/')) return fs::path(text).lexically_normal();
    return std::nullopt;
}

std::optional<fs::path> from_user_dirs(const std::optional<fs::path>& home) {
    fs::path config;
    // A relative XDG_CONFIG_HOME is ignored in favour of .config in the home folder.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        config = xdg;
    } else if (home) {
        config = *home / ".config";
    } else {
        return std::nullopt;
    }
    // A file that cannot be opened yields no lines, so the result stays empty and the caller falls
    // back.
    std::ifstream in(config / "user-dirs.dirs");
    std::optional<fs::path> found;
    for (std::string line; std::getline(in, line);) {
        std::string_view view(line);
        while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
        if (!view.starts_with(key)) continue;
        // A last assignment that does not parse also clears an earlier good one.
        found = parse_value(view.substr(key.size()), home);  // the last assignment wins, as in the shell
    }
    return found;
}

}  // namespace

// The home folder is looked up once and serves both the $HOME expansion and the fallback. Nothing
// here checks that the folder exists.
std::optional<fs::path> user_downloads_dir() {
    const auto home = home_dir();
    if (auto configured = from_user_dirs(home)) return configured;
    if (home) return *home / "Downloads";
    return std::nullopt;
}

}  // namespace orvik::platform
