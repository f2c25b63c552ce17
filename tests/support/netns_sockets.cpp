/*
 * Sends and measures traffic between namespaces through sockets that the test process itself
 * holds. Sockets come from NetnsLab::socket_in, and bound_socket also gives them a local address.
 * Probes carry a number and a send time in the memory layout of Probe, which suits two ends in one
 * process. tcp_transfer and UdpEcho each run one side on a thread of their own and join it before
 * the data it uses goes away.
 */
#include "support/netns_sockets.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/netns.hpp"

namespace orvik::test {
namespace {

using namespace std::chrono_literals;

// A pending socket error also makes poll return a positive count, so true means that recv will not
// block, not that data is there. A timeout gives false.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

SocketFd::~SocketFd() {
    ::close(fd_);
}

sockaddr_in ipv4_address(const std::string& ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + ip);
    return a;
}

std::unique_ptr<SocketFd> bound_socket(const std::string& ns, int type, const std::string& ip,
                                       std::uint16_t port) {
    // SocketFd owns the descriptor from here on, so the throws below close it.
    auto fd = std::make_unique<SocketFd>(NetnsLab::socket_in(ns, AF_INET, type));
    // Asks for 8 MiB so that bursts can queue while the test is busy elsewhere; Linux limits the
    // request to its configured maximum.
    const int big = 8 << 20;
    ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    const int one = 1;
    ::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const auto at = ipv4_address(ip, port);
    if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
        throw std::runtime_error("bind " + ip + ": " + std::strerror(errno));
    return fd;
}

// Network namespaces share the machine's monotonic clock, so a send time can be compared with an
// arrival time taken in another one.
std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void send_probe(int fd, const sockaddr_in& to, std::uint32_t number, std::size_t size) {
    // The payload is never smaller than a Probe, so a size of 0 still sends a full one; bytes past
    // it are zero.
    std::vector<char> payload(std::max(size, sizeof(Probe)));
    const Probe p{number, steady_ns()};
    std::memcpy(payload.data(), &p, sizeof p);
    if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) <
        0)
        throw std::runtime_error(std::string("sendto: ") + std::strerror(errno));
}

std::optional<Probe> receive_probe(int fd, std::chrono::milliseconds timeout) {
    char buffer[2048];
    while (wait_readable(fd, timeout)) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        // The cast keeps the comparison signed, so a recv result of -1 counts as too short instead
        // of turning into a huge number. After a skipped datagram the full timeout starts again.
        if (n < static_cast<ssize_t>(sizeof(Probe))) continue;
        Probe p{};
        std::memcpy(&p, buffer, sizeof p);
        return p;
    }
    return std::nullopt;
}

// quiet is the longest gap allowed between probes, not a limit on the whole call: with 200 ms, a
// probe every 100 ms keeps it collecting.
std::vector<Probe> drain_probes(int fd, std::chrono::milliseconds quiet) {
    std::vector<Probe> got;
    while (auto p = receive_probe(fd, quiet)) got.push_back(*p);
    return got;
}

TcpTransfer tcp_transfer(const std::string& ns_from, const std::string& ns_to, const std::string& to_ip,
                         std::uint16_t port, std::size_t bytes) {
    auto listener = bound_socket(ns_to, SOCK_STREAM, to_ip, port);
    if (::listen(listener->get(), 1) != 0)
        throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    TcpTransfer result;
    std::chrono::steady_clock::time_point first{}, last{};
    // The sink alone writes received, first and last, while the sending side writes only failure.
    // The results are read together after the join, so no lock is needed.
    std::thread sink([&] {
        const int c = ::accept(listener->get(), nullptr, nullptr);
        if (c < 0) return;
        std::vector<char> buffer(1 << 16);
        for (ssize_t n; (n = ::recv(c, buffer.data(), buffer.size(), 0)) > 0;) {
            if (result.received == 0) first = std::chrono::steady_clock::now();
            result.received += static_cast<std::size_t>(n);
            last = std::chrono::steady_clock::now();
        }
        ::close(c);
    });
    {
        // The sender must close at the end of this block, before the join: the sink's recv returns
        // 0 only once the connection is closed, and the join would wait forever otherwise.
        SocketFd sender(NetnsLab::socket_in(ns_from, AF_INET, SOCK_STREAM));
        const auto to = ipv4_address(to_ip, port);
        if (::connect(sender.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            result.failure = std::string("connect: ") + std::strerror(errno);
            ::shutdown(listener->get(), SHUT_RDWR);  // the sink's accept returns
        }
        const std::vector<char> chunk(1 << 16, 'x');
        for (std::size_t sent = 0; result.failure.empty() && sent < bytes;) {
            // The last chunk is cut to fit: 100000 bytes go out as at most 65536 and then the
            // rest. MSG_NOSIGNAL turns a broken connection into an error return instead of
            // SIGPIPE.
            const auto n =
                ::send(sender.get(), chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
            if (n <= 0) result.failure = std::string("send: ") + std::strerror(errno);
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    }
    sink.join();
    // Measures from the first received piece to the last, leaving out connection setup. It is 0
    // when nothing or only one piece arrived.
    result.seconds = std::chrono::duration<double>(last - first).count();
    return result;
}

// The thread starts running as soon as it is constructed and uses socket_ and stop_, so both must
// be initialised before thread_.
UdpEcho::UdpEcho(std::unique_ptr<SocketFd> socket) : socket_(std::move(socket)), thread_([this] { run(); }) {}

// The loop sees stop_ after at most about 20 ms of silence, and joining here keeps the socket open
// until the thread has finished with it.
UdpEcho::~UdpEcho() {
    stop_ = true;
    thread_.join();
}

void UdpEcho::run() {
    char buffer[2048];
    while (!stop_) {
        if (!wait_readable(socket_->get(), 20ms)) continue;  // a look at stop_ now and then
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n =
            ::recvfrom(socket_->get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Errors and empty datagrams get no reply; anything else goes back to the address it came
        // from.
        if (n > 0)
            ::sendto(socket_->get(), buffer, static_cast<std::size_t>(n), 0,
                     reinterpret_cast<sockaddr*>(&from), len);
    }
}

}  // namespace orvik::test
