// Who owns the other end of a loopback connection, asked of the kernel while that end is held,
// half closed, or already closed by its process.

#include <gtest/gtest.h>

#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/peer_owner.hpp"

namespace orvik::platform {
namespace {

TcpEnd end_of(const sockaddr_in& address) {
    TcpEnd end;
    end.port = ntohs(address.sin_port);
    std::memcpy(end.address.data(), &address.sin_addr, 4);
    return end;
}

// A listening socket on 127.0.0.1 whose connections we accept only when the test says so.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
            ADD_FAILURE() << "listener: " << std::strerror(errno);
        port_ = at.sin_port;
    }
    ~Listener() { ::close(fd_); }

    // Accepts one connection; the peer's owner as the proxy would ask for it.
    Result<bool> accept_and_ask() {
        sockaddr_in peer{}, local{};
        socklen_t peer_size = sizeof peer, local_size = sizeof local;
        const int conn = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
        if (conn < 0 || ::getsockname(conn, reinterpret_cast<sockaddr*>(&local), &local_size) != 0)
            return Error("accept failed");
        auto same = peer_is_same_user(end_of(local), end_of(peer));
        ::close(conn);
        return same;
    }
    in_port_t port() const { return port_; }

private:
    int fd_ = -1;
    in_port_t port_ = 0;
};

enum class Leaves { Open, HalfClosed, Closed };

// Forks a client, as `uid` (or as we are, with -1), that connects, writes a request and then leaves
// its socket as asked; returns once the client has done so.
pid_t client(in_port_t port, int uid, Leaves leaves, int& done_fd) {
    int done[2];
    if (::pipe(done) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls from here on: the parent may have threads.
        ::close(done[0]);
        if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                         ::setresuid(uid, uid, uid) != 0))
            ::_exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = port;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
        constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::write(fd, kRequest.data(), kRequest.size()) != static_cast<ssize_t>(kRequest.size()))
            ::_exit(4);
        if (leaves == Leaves::HalfClosed) ::shutdown(fd, SHUT_WR);
        if (leaves == Leaves::Closed) ::close(fd);
        if (::write(done[1], "x", 1) != 1) ::_exit(5);
        // Holds the socket (if still open) until the parent ends it.
        ::pause();
        ::_exit(0);
    }
    ::close(done[1]);
    char c;
    if (::read(done[0], &c, 1) != 1) ADD_FAILURE() << "the client did not get as far as it should";
    done_fd = done[0];
    return child;
}

void end_client(pid_t child, int done_fd) {
    ::close(done_fd);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
}

TEST(PeerOwner, OnlyASocketAProcessStillHoldsHasAnOwner) {
    const bool root = ::geteuid() == 0;
    if (!root) {
        // CI runs it or fails: a skip there would let a run without the check pass.
        if (const char* ci = std::getenv("CI"); ci != nullptr && std::string_view(ci) == "true")
            FAIL() << "CI=true, but only root can run a client as another user";
    }
    constexpr int kNobody = 65534;
    struct Case {
        const char* what;
        int uid;  // -1: this process's user
        Leaves leaves;
        std::optional<bool> same;  // nullopt: owner unknown (an error)
    };
    const Case cases[] = {
        {"our own client", -1, Leaves::Open, true},
        {"our own client, half closed", -1, Leaves::HalfClosed, true},
        {"another user's client", kNobody, Leaves::Open, false},
        {"another user's client, half closed", kNobody, Leaves::HalfClosed, false},
        // Closed before the accept: the kernel reports uid 0, which is root's own.
        {"another user's client, closed before the accept", kNobody, Leaves::Closed, std::nullopt},
        {"our own client, closed before the accept", -1, Leaves::Closed, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.uid >= 0 && !root) continue;
        Listener listener;
        int done_fd = -1;
        const pid_t child = client(listener.port(), c.uid, c.leaves, done_fd);
        ASSERT_GT(child, 0) << c.what;
        const auto same = listener.accept_and_ask();
        end_client(child, done_fd);
        if (c.same) {
            ASSERT_TRUE(same.ok()) << c.what << ": " << same.error().text();
            EXPECT_EQ(*same, *c.same) << c.what;
        } else {
            EXPECT_FALSE(same.ok()) << c.what << ": reported as "
                                    << (same.ok() && *same ? "ours" : "another's");
        }
    }
}

}  // namespace
}  // namespace orvik::platform
