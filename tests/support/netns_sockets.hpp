#pragma once
// Sockets inside a test's network namespaces, driven from the test process: numbered UDP probes
// that carry their send time, an echo, and waiting for what arrives. For measuring a link from
// outside it (tests and benches alike).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

namespace orvik::test {

class SocketFd {
public:
    explicit SocketFd(int fd) : fd_(fd) {}
    ~SocketFd();
    SocketFd(const SocketFd&) = delete;
    SocketFd& operator=(const SocketFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in ipv4_address(const std::string& ip, std::uint16_t port);

// A socket of `ns` (SOCK_DGRAM or SOCK_STREAM) bound to ip:port, with a receive buffer that holds a
// burst. Throws std::runtime_error.
std::unique_ptr<SocketFd> bound_socket(const std::string& ns, int type, const std::string& ip,
                                       std::uint16_t port);

struct Probe {
    std::uint32_t number;
    std::int64_t sent_ns;  // this process's steady clock when sent; an echo carries it back
};

std::int64_t steady_ns();
// A probe of `size` bytes of UDP payload (at least the Probe itself). Throws on a failed send.
void send_probe(int fd, const sockaddr_in& to, std::uint32_t number, std::size_t size = 100);
// The next probe to arrive within `timeout`.
std::optional<Probe> receive_probe(int fd, std::chrono::milliseconds timeout);
// Probes received until none came for `quiet`, in arrival order.
std::vector<Probe> drain_probes(int fd, std::chrono::milliseconds quiet);

struct TcpTransfer {
    std::size_t received = 0;
    double seconds = 0;   // from the first byte received to the last
    std::string failure;  // empty when every byte was sent
    double bits_per_second() const { return seconds > 0 ? static_cast<double>(received) * 8 / seconds : 0; }
};
// `bytes` over one TCP connection from `ns_from` to a listener of `ns_to` at to_ip:port, measured
// where they arrive.
TcpTransfer tcp_transfer(const std::string& ns_from, const std::string& ns_to, const std::string& to_ip,
                         std::uint16_t port, std::size_t bytes);

// Sends every datagram that arrives on the socket back where it came from, until destroyed.
class UdpEcho {
public:
    explicit UdpEcho(std::unique_ptr<SocketFd> socket);
    ~UdpEcho();
    UdpEcho(const UdpEcho&) = delete;
    UdpEcho& operator=(const UdpEcho&) = delete;

private:
    void run();
    std::unique_ptr<SocketFd> socket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace orvik::test
