/*
 * Opens two UDP sockets and wraps them as the two ends of a link between clients and one target.
 * Both ports share a Peers object: a read at the front records the sender as the client, and a
 * write at the front sends to that client. The back writes to the fixed target and accepts answers
 * from it alone. Until the first datagram reaches the front, nothing can travel back. The shared
 * state has no lock, so both ports belong on one thread.
 */
#include "linkemu/udp_ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>

#include "linkemu/unique_fd.hpp"

namespace orvik::linkemu {
namespace {

// An IPv4 or IPv6 address in one type; `length` says how many bytes of the storage count.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    // Compares raw bytes, port and padding included, which is why the storage starts zeroed.
    bool operator==(const SocketAddress& other) const {
        return length == other.length && std::memcmp(&storage, &other.storage, length) == 0;
    }
};

Result<SocketAddress> parse_address(const std::string& text) {
    const auto bad = [&] { return Error("invalid address \"" + text + "\" (want ADDR:PORT)"); };
    // The last colon separates the port, so "[::1]:5000" splits into "[::1]" and "5000".
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) return bad();
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    const char* first = text.data() + colon + 1;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, port);
    // The whole rest must be digits: "80x" stops early and is refused, as is 65536. Port 0 passes
    // and lets the system choose when bound.
    if (ec != std::errc() || end != last || port > 65'535) return bad();
    SocketAddress out;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    // Only numeric addresses pass, with no name lookup; an empty host, as in ":80", fails both
    // attempts.
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        out.length = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        out.length = sizeof(sockaddr_in6);
    } else {
        return bad();
    }
    return out;
}

// Writes the form parse_address reads. Any family other than AF_INET is treated as IPv6.
std::string address_text(const SocketAddress& a) {
    char host[INET6_ADDRSTRLEN] = {};
    if (a.family() == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a.storage);
        ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

// The wildcard of a family, port 0.
SocketAddress any_address(int family) {
    // The zeroed storage already is the wildcard address with port 0 in both families, so only
    // family and length are left to set.
    SocketAddress out;
    out.storage.ss_family = static_cast<sa_family_t>(family);
    out.length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    return out;
}

// The socket is non-blocking, so that a read with nothing waiting reports `empty` instead of
// stalling the other direction.
Result<UniqueFd> bound_socket(const SocketAddress& at) {
    UniqueFd fd(::socket(at.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return Error("cannot open a UDP socket", Error(std::strerror(errno)));
    // Room for a burst held back by the delay line and released at once.
    const int big = 4 << 20;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (::bind(fd.get(), at.get(), at.length) != 0)
        return Error("cannot bind " + address_text(at), Error(std::strerror(errno)));
    return fd;
}

// What the two sockets share: the client that sent to the front last.
struct Peers {
    // Set once when the ports are opened; the only source the back accepts.
    SocketAddress forward;
    std::optional<SocketAddress> client;
};

class UdpPort final : public PacketPort {
public:
    UdpPort(UniqueFd fd, std::shared_ptr<Peers> peers, bool front)
        : fd_(std::move(fd)), peers_(std::move(peers)), front_(front) {}

    int fd() const override { return fd_.get(); }

    ReadResult read(std::span<std::uint8_t> buffer) override {
        SocketAddress from;
        // Goes in as the room available and comes back as the sender's real address length, which
        // the comparison below depends on.
        from.length = sizeof from.storage;
        const ssize_t n = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from.storage), &from.length);
        if (n < 0) {
            // An ICMP error from an earlier send comes back on a later receive; read on.
            return {errno == EAGAIN ? ReadStatus::empty : ReadStatus::skip, 0, {}};
        }
        if (front_) {
            // Every datagram may change the client: if A sends and then B, later answers go to B,
            // even those meant for A.
            peers_->client = from;
        } else if (!(from == peers_->forward) || !peers_->client) {
            // A stranger's datagram, or an answer before any client is known, never enters the
            // link.
            return {ReadStatus::skip, 0, {}};
        }
        // A size of 0 is a valid empty datagram, not an end of stream as it would be with TCP.
        return {ReadStatus::packet, static_cast<std::size_t>(n), {}};
    }

    // The client is looked up at the time of writing, so a packet held back by the link goes to
    // whoever is the client by then.
    bool write(std::span<const std::uint8_t> packet) override {
        // The front answers the client; the back sends to the target.
        const SocketAddress* to = front_ ? (peers_->client ? &*peers_->client : nullptr) : &peers_->forward;
        if (!to) return false;
        // A full send buffer also gives false; there is no retry.
        return ::sendto(fd_.get(), packet.data(), packet.size(), 0, to->get(), to->length) ==
               static_cast<ssize_t>(packet.size());
    }

private:
    UniqueFd fd_;
    // Owned by both ports together, so either may be destroyed first.
    std::shared_ptr<Peers> peers_;
    bool front_;
};

}  // namespace

// Both texts are parsed before a socket is opened. An early return closes what was opened so far.
Result<UdpPorts> open_udp_ports(const std::string& listen, const std::string& forward) {
    auto listen_at = parse_address(listen);
    if (!listen_at) return listen_at.error();
    auto forward_to = parse_address(forward);
    if (!forward_to) return forward_to.error();
    auto front = bound_socket(*listen_at);
    if (!front) return front.error();
    // The target sees the back socket; on the listen address, so that loopback tests stay on loopback.
    SocketAddress back_at = any_address(forward_to->family());
    if (listen_at->family() == forward_to->family()) {
        back_at = *listen_at;
        auto* port = back_at.family() == AF_INET
                         ? &reinterpret_cast<sockaddr_in*>(&back_at.storage)->sin_port
                         : &reinterpret_cast<sockaddr_in6*>(&back_at.storage)->sin6_port;
        *port = 0;
    }
    auto back = bound_socket(back_at);
    if (!back) return back.error().context("the forwarding socket");

    // Asks the socket for its address instead of repeating `listen`, since ":0" there means the
    // real port is known only after binding. This must come before the front descriptor is moved
    // into its port.
    SocketAddress bound;
    bound.length = sizeof bound.storage;
    ::getsockname(front->get(), reinterpret_cast<sockaddr*>(&bound.storage), &bound.length);
    auto peers = std::make_shared<Peers>(Peers{*forward_to, std::nullopt});
    UdpPorts ports;
    ports.front = std::make_unique<UdpPort>(std::move(*front), peers, true);
    ports.back = std::make_unique<UdpPort>(std::move(*back), peers, false);
    ports.listening = address_text(bound);
    return ports;
}

}  // namespace orvik::linkemu
