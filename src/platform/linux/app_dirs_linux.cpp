#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/app_dirs.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;

bool is_existing_directory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The account's home folder from the user database, for processes started without HOME.
std::optional<fs::path> account_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return std::nullopt;
    }
    return fs::path(found->pw_dir);
}

// XDG base directory rules: $XDG_DATA_HOME if absolute, else $HOME/.local/share. A set HOME is the
// user's word on it; only without one does the account's entry count. The home folder must exist:
// creating one, or a folder relative to wherever we were started, would hide the data from the user.
Result<fs::path> user_data_root() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
    std::optional<fs::path> home;
    if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0') {
        if (env[0] == '/') home = fs::path(env);
    } else {
        home = account_home();
    }
    if (!home || !is_existing_directory(*home)) {
        return Error(
            "no usable home folder: HOME does not name an existing folder and XDG_DATA_HOME is unset");
    }
    return *home / ".local" / "share";
}

// The folder holds the event log, the configuration and the credential key: the user's alone. One
// made by an older version with wider permissions is narrowed too.
void make_private_dir(const fs::path& dir) {
    std::error_code ignored;
    fs::create_directories(dir.parent_path(), ignored);
    if (::mkdir(dir.c_str(), 0700) == 0 || errno != EEXIST) return;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0) {
        ::chmod(dir.c_str(), 0700);
    }
}

}  // namespace

Result<fs::path> find_app_data_dir() {
    auto root = user_data_root();
    if (!root) return std::move(root).error();
    fs::path dir = *root / "Orvik Viewer";
    make_private_dir(dir);
    return dir;
}

fs::path app_data_dir() {
    auto dir = find_app_data_dir();
    return dir ? *dir : fs::path();
}

}  // namespace orvik::platform
