/*
 * Starts a program with posix_spawn and gathers its stdout and stderr through one pipe and one
 * reader thread each. The readers append to shared buffers under mutex_ and signal changed_, on
 * which the wait_for_ methods sleep. Those methods test everything gathered so far, so output that
 * came before the call counts too. The exit status takes a separate path: wait() and the
 * destructor reap the child, and status_ has no lock, so calls that use it must not run at the
 * same time.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

extern char** environ;

namespace orvik::test {
namespace {

// Later entries win by name, and a nullopt drops the variable: A=1 and B=2 with the changes
// A=nullopt and C=3 give "B=2" and "C=3".
std::vector<std::string> merged_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        // The first '=' splits the entry, so "A=b=c" is the variable A with the value "b=c".
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            vars[name] = *value;
        } else {
            vars.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

// The pointers refer to the strings in `items`, which must outlive the result and stay unmodified.
// The null at the end marks the end of the array for posix_spawn.
std::vector<char*> c_array(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

std::uint16_t free_port(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // sin_port is still zero here, which lets the kernel choose; getsockname then writes the
    // chosen port into addr.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot find a free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions options)
    : options_(std::move(options)) {
    if (argv.empty()) throw std::runtime_error("ChildProcess needs a program");
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept;
    // "/usr/sbin/nginx" becomes "nginx".
    if (options_.label.empty()) options_.label = argv[0].substr(argv[0].rfind('/') + 1);
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps these ends out of other children, where a stray write end would hold
    // back end of file. The copies dup2 makes on 1 and 2 do not carry the flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    if (::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    // Signals this process blocks or ignores must not leak into the child.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> env = merged_environment(options_.env);
    auto c_argv = c_array(argv);
    auto c_env = c_array(env);
    const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, &attr, c_argv.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // posix_spawn returns the error number rather than setting errno. This process's write ends
    // are closed by now, since a reader would never see end of file while one stayed open.
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        ::close(stop_pipe_[0]);
        ::close(stop_pipe_[1]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    // Set before the readers start, because each of them counts it down when it ends.
    open_streams_ = 2;
    out_reader_ = std::thread([this, fd = out_pipe[0]] { read_loop(fd, true); });
    err_reader_ = std::thread([this, fd = err_pipe[0]] { read_loop(fd, false); });
}

ChildProcess::~ChildProcess() {
    // A set status_ means the pid has been reaped and may already belong to another process, so it
    // must not be signalled.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
    }
    // A grandchild may still hold the pipes open; do not wait for it.
    const char wake = 'x';
    // No reader takes this byte out, so it stays readable and one write wakes both of them.
    [[maybe_unused]] auto n = ::write(stop_pipe_[1], &wake, 1);
    out_reader_.join();
    err_reader_.join();
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

// Splits one stream into lines whatever the chunk sizes: "ab\ncd" yields "ab" and keeps "cd" until
// its newline arrives.
void ChildProcess::read_loop(int fd, bool is_stdout) {
    char buf[4096];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Stops only when the output pipe has nothing ready, so output already waiting there is
        // still read after the wake-up.
        if (fds[1].revents != 0 && fds[0].revents == 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Filled under the lock but printed after it is released, so a slow stderr does not hold
        // up the waiting methods.
        std::string echo;
        {
            std::lock_guard lock(mutex_);
            std::string& partial = is_stdout ? partial_line_ : stderr_partial_;
            partial.append(buf, static_cast<std::size_t>(n));
            // Raw bytes go in at once, so wait_for_stderr can match text whose line is not
            // finished yet.
            if (!is_stdout) stderr_.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = partial.find('\n')) != std::string::npos) {
                std::string line = partial.substr(0, nl);
                partial.erase(0, nl + 1);
                if (is_stdout) {
                    lines_.push_back(std::move(line));
                } else if (options_.echo_stderr) {
                    echo += "[" + options_.label + "] " + line + "\n";
                }
            }
        }
        changed_.notify_all();
        if (!echo.empty()) std::cerr << echo << std::flush;
    }
    ::close(fd);
    {
        std::lock_guard lock(mutex_);
        --open_streams_;
        // A last line without a newline is delivered here. It shares the lock with the count, so
        // whoever sees zero open streams also sees this line.
        if (is_stdout && !partial_line_.empty()) lines_.push_back(std::move(partial_line_));
    }
    changed_.notify_all();
}

// Lines are not used up: asking again for the same prefix returns the same first match. With the
// prefix "port ", the line "port 8080" gives "8080".
std::optional<std::string> ChildProcess::wait_for_line(std::string_view prefix,
                                                       std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
        for (const auto& line : lines_) {
            if (line.compare(0, prefix.size(), prefix) == 0) {
                found = line.substr(prefix.size());
                return true;
            }
        }
        // Ends the wait with nothing found once both streams have ended, as no further line can
        // come.
        return open_streams_ == 0;
    });
    return found;
}

bool ChildProcess::wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return stderr_.find(text) != std::string::npos; });
}

bool ChildProcess::wait_for_output_end(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return open_streams_ == 0; });
}

std::vector<std::string> ChildProcess::stdout_lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string ChildProcess::stderr_text() const {
    std::lock_guard lock(mutex_);
    return stderr_;
}

void ChildProcess::terminate() {
    if (!status_) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill() {
    if (!status_) ::kill(pid_, SIGKILL);
}

// Checks every 5 ms without blocking in waitpid. The deadline is tested after the check, so a
// timeout of zero still reports a child that has already ended.
std::optional<ExitStatus> ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int raw = 0;
        const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            // An exit with code 3 becomes {true, 3}, a death by SIGKILL {false, 9}.
            status_ = WIFEXITED(raw) ? ExitStatus{true, WEXITSTATUS(raw)} : ExitStatus{false, WTERMSIG(raw)};
            break;
        }
        if (r < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

std::uint16_t free_tcp_port() {
    return free_port(SOCK_STREAM);
}
std::uint16_t free_udp_port() {
    return free_port(SOCK_DGRAM);
}

}  // namespace orvik::test
