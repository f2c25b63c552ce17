// The desktop's default handler, started with an argument vector (never a shell) and reaped on a
// detached thread: xdg-open may wait for the browser.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "platform/open_url.hpp"

extern char** environ;

namespace orvik::platform {

Status open_local_proxy_in_browser(std::uint16_t port) {
    std::string program = "xdg-open";
    std::string url = local_proxy_url(port);
    char* argv[] = {program.data(), url.data(), nullptr};
    pid_t pid = 0;
    if (const int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ); rc != 0) {
        return Error("cannot start xdg-open: " + std::system_category().message(rc));
    }
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return ok_status();
}

}  // namespace orvik::platform
