// The process and nginx fixtures the host tests stand on.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/nginx.hpp"
#include "support/process.hpp"

namespace orvik::test {
namespace {

using namespace std::chrono_literals;

// Sends raw request bytes on a new loopback connection and reads until the server closes it. The
// request therefore has to ask for Connection: close, or the read would wait on a kept-alive
// connection. The checks are EXPECT because ASSERT cannot be used in a function that returns a
// value.
std::string http_exchange(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string response;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) response.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return response;
}

TEST(ChildProcessFixture, CapturesLinesEnvironmentAndExitCode) {
    ChildOptions options;
    options.env["ORVIK_FIXTURE_VALUE"] = "forty two";
    // An empty optional removes the variable from the child's environment. The shell's
    // ${HOME-unset} tells that apart from an empty value, which would print "home=".
    options.env["HOME"] = std::nullopt;
    ChildProcess child({"/bin/sh", "-c",
                        "echo first; echo \"value $ORVIK_FIXTURE_VALUE\"; echo \"home=${HOME-unset}\"; "
                        "echo oops >&2; printf tail; exit 3"},
                       options);
    // The result is the rest of the line behind the prefix: "value forty two" gives "forty two".
    EXPECT_EQ(child.wait_for_line("value ", 5s), std::optional<std::string>("forty two"));
    EXPECT_EQ(child.wait_for_line("home=", 5s), std::optional<std::string>("unset"));
    auto status = child.wait(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 3);
    // printf wrote "tail" without a newline, so this shows that an unfinished last line counts
    // too; nothing follows the prefix, hence the empty string. It also shows that output can still
    // be read after the exit.
    EXPECT_EQ(child.wait_for_line("tail", 5s), std::optional<std::string>(""));
    EXPECT_TRUE(child.wait_for_stderr("oops\n", 5s));
    EXPECT_EQ(child.stdout_lines().front(), "first");
    EXPECT_FALSE(child.wait_for_line("never", 50ms));
}

TEST(ChildProcessFixture, TerminateAndKill) {
    ChildProcess sleeper({"/bin/sleep", "30"});
    // Still running when the limit passes, so there is no status yet.
    EXPECT_FALSE(sleeper.wait(20ms));
    sleeper.terminate();
    auto status = sleeper.wait(5s);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->exited);
    // For a process ended by a signal, exited is false and code holds the signal number.
    EXPECT_EQ(status->code, SIGTERM);

    ChildProcess stubborn({"/bin/sh", "-c", "trap '' TERM; echo ready; sleep 30"});
    // The shell says "ready" after it has set its trap, so from here on it ignores SIGTERM and has
    // to be ended by SIGKILL, which cannot be ignored.
    ASSERT_TRUE(stubborn.wait_for_line("ready", 5s));
    stubborn.kill();
    status = stubborn.wait(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, SIGKILL);

    EXPECT_THROW(ChildProcess({"/nonexistent/program"}), std::runtime_error);
}

TEST(NginxFixture, ServesDocrootHealthAndUploads) {
    NginxServer nginx;
    write_file(nginx.docroot() / "hello.txt", "hello from the gateway\n");

    const std::string file =
        http_exchange(nginx.port(), "GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // rfind with position 0 tests for a prefix, as it can match at the very start and nowhere
    // else.
    EXPECT_EQ(file.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << file;
    // 23 is the length of the expected text with its newline, so the body must end exactly there.
    EXPECT_EQ(file.substr(file.size() - 23), "hello from the gateway\n");

    const std::string health = http_exchange(
        nginx.port(), "GET /host/health HTTP/1.1\r\nHost: viewer-health\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(health.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << health;
    // The two bytes must directly follow a line end, so a longer body ending in "ok" would fail.
    EXPECT_EQ(health.substr(health.size() - 4), "\r\nok");

    const std::string put = http_exchange(
        nginx.port(),
        "PUT /upload/a/b.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nabcde");
    // Created, not overwritten: the file is new, and the test has not made the folder "a" itself.
    EXPECT_EQ(put.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << put;
    EXPECT_EQ(read_file(nginx.docroot() / "upload/a/b.bin"), "abcde");
}

}  // namespace
}  // namespace orvik::test
