// Selecting a file in the desktop's file manager: the freedesktop FileManager1 D-Bus interface when
// one offers it, else the folder opened by the desktop's default handler. Programs are started
// with an argument vector, never through a shell, so a path is always exactly one argument.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file_manager.hpp"

extern char** environ;

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;

Result<pid_t> spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (const int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0) {
        return Error(std::system_category().message(rc));
    }
    return pid;
}

int wait_exit_code(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Only a folder is handed to the default handler: for a file it would open (or run) the file.
Status open_folder(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return Error(std::system_category().message(ENOTDIR));
    auto pid = spawn({"xdg-open", folder.string()});
    if (!pid.ok()) return std::move(pid).error();
    std::thread([pid = *pid] { wait_exit_code(pid); }).detach();  // the opener detaches on its own
    return ok_status();
}

// file:// URI with everything but unreserved characters and "/" escaped, which also keeps it a
// plain literal inside the GVariant text gdbus parses.
std::string file_uri(const fs::path& file) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const unsigned char c : file.string()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 0x0F];
        }
    }
    return uri;
}

}  // namespace

bool is_absolute_path(const fs::path& path) {
    return path.is_absolute();
}

Status reveal_in_file_manager(const fs::path& file) {
    const fs::path folder = file.has_parent_path() ? file.parent_path() : file;
    auto call =
        spawn({"gdbus", "call", "--session", "--timeout", "10", "--dest", "org.freedesktop.FileManager1",
               "--object-path", "/org/freedesktop/FileManager1", "--method",
               "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(file) + "']", "''"});
    if (!call.ok()) return open_folder(folder);
    // The call's answer comes later; without a file manager on the bus, open the folder instead.
    std::thread([pid = *call, folder] {
        if (wait_exit_code(pid) != 0) (void)open_folder(folder);
    }).detach();
    return ok_status();
}

}  // namespace orvik::platform
