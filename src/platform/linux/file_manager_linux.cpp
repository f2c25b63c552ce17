#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "platform/file_manager.hpp"

extern char** environ;

namespace orvik::platform {

namespace {

// Starts `xdg-open target` without a shell, so the path is one argument whatever it holds.
Status start_opener(const std::string& target) {
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(target.c_str()), nullptr};
    pid_t pid = 0;
    if (const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ); rc != 0) {
        return Error(std::system_category().message(rc));
    }
    // Reap it in the background; the opener detaches from us on its own.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return ok_status();
}

}  // namespace

bool is_absolute_path(const std::filesystem::path& path) {
    return path.is_absolute();
}

Status reveal_in_file_manager(const std::filesystem::path& file) {
    // Linux file managers have no common "select this file"; open the folder that holds it.
    std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : file;
    return start_opener(folder.string());
}

}  // namespace orvik::platform
