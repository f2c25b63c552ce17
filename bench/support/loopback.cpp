#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "support/process.hpp"
#include "support/stats.hpp"

namespace orvik::bench {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

}  // namespace

int connect_loopback(std::uint16_t port, bool no_delay) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    if (no_delay) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

int listen_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    // With port 0 the kernel picks the number during bind, so it has to be read back from the
    // socket.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

bool wait_for_port(std::uint16_t port, std::chrono::seconds limit) {
    const auto start = Clock::now();
    while (Clock::now() - start < limit) {
        // Each success is a real connection that the listener gets to accept, and it is closed at
        // once. A listener that counts or measures its connections must discard this one first.
        const int fd = connect_loopback(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        // Nothing announces the port; a short poll is all there is.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::optional<std::vector<std::string>> run_tool(const std::vector<std::string>& argv,
                                                 std::chrono::seconds limit) {
    test::ChildProcess child(argv, test::ChildOptions{.env = {}, .label = argv[0], .echo_stderr = false});
    const auto status = child.wait(limit);
    // The end of the process and the end of its output are separate events, so the pipes get a
    // little longer before they are read.
    child.wait_for_output_end(std::chrono::seconds(5));
    // No status within the limit, an end other than an exit, and a non-zero code all count as
    // failure.
    if (!status || !status->exited || status->code != 0) {
        std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), child.stderr_text().c_str());
        return std::nullopt;
    }
    return child.stdout_lines();
}

}  // namespace orvik::bench
