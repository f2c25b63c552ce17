#pragma once
// A child process for integration tests: argv and environment in, stdout lines and stderr text out.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvik::test {

struct ChildOptions {
    // Variables set (value) or removed (nullopt) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> env;
    // Copies each stderr line to this process's stderr, prefixed with "[label] ", so a failing
    // test shows what the child said.
    std::string label;
    bool echo_stderr = true;
};

struct ExitStatus {
    bool exited = false;  // false: ended by a signal
    int code = 0;         // exit code, or the signal number
};

class ChildProcess {
public:
    // Starts argv[0] (a path; no PATH search) with stdin on /dev/null. Throws std::runtime_error
    // when the program cannot be started.
    explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {});
    ~ChildProcess();  // SIGKILL if still running, then reaps it
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The first stdout line starting with `prefix` (already seen or still to come), without the
    // prefix; nullopt when the timeout passes or stdout ends first.
    std::optional<std::string> wait_for_line(std::string_view prefix, std::chrono::milliseconds timeout);
    // Waits until stderr so far contains `text`.
    bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout);

    // Waits until the child's stdout and stderr have both ended.
    bool wait_for_output_end(std::chrono::milliseconds timeout);

    std::vector<std::string> stdout_lines() const;
    std::string stderr_text() const;

    void terminate();  // SIGTERM
    void kill();       // SIGKILL
    // Waits for the child to end; nullopt on timeout. Once reaped, returns the same status again.
    std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);

private:
    void read_loop(int fd, bool is_stdout);

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    ChildOptions options_;
    int stop_pipe_[2] = {-1, -1};  // wakes the readers at destruction
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::string partial_line_;
    std::string stderr_;
    std::string stderr_partial_;
    int open_streams_ = 0;
    std::thread out_reader_;
    std::thread err_reader_;
};

// A free TCP port on 127.0.0.1 at the moment of the call (bound to port 0, then released).
std::uint16_t free_tcp_port();
// Same for UDP.
std::uint16_t free_udp_port();

}  // namespace orvik::test
