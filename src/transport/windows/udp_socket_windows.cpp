// The Windows UDP socket: one Winsock call per datagram, no segmentation offload.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mswsock.h>

#include <cstring>

#include "transport/udp_socket.hpp"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
#ifndef IPV6_DONTFRAG
#define IPV6_DONTFRAG 14
#endif

namespace orvik::transport::detail {
namespace {

// The result is dropped: a refused option keeps its default and opening goes on.
void set_int(SOCKET s, int level, int opt, int value) {
    ::setsockopt(s, level, opt, reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

// Nothing has to be kept between recvfrom calls, but the unique_ptr member needs a complete type
// to create and delete.
struct UdpSocket::Batch {};

UdpSocket::UdpSocket(const boost::asio::any_io_executor& executor)
    : socket_(executor), batch_(std::make_unique<Batch>()) {}

// Defined after Batch, because unique_ptr cannot delete an incomplete type.
UdpSocket::~UdpSocket() = default;

void UdpSocket::set_options(const endpoint& bind_to) {
    const SOCKET s = socket_.native_handle();
    set_int(s, SOL_SOCKET, SO_RCVBUF, kSocketBufferBytes);
    set_int(s, SOL_SOCKET, SO_SNDBUF, kSocketBufferBytes);
    // Don't fragment: QUIC sizes its own packets and probes the path MTU.
    if (bind_to.address().is_v6())
        set_int(s, IPPROTO_IPV6, IPV6_DONTFRAG, 1);
    else
        set_int(s, IPPROTO_IP, IP_DONTFRAGMENT, 1);
    // Without this, an ICMP port unreachable for an earlier send fails the next receive.
    BOOL report = FALSE;
    DWORD ignored = 0;
    ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &ignored, nullptr, nullptr);
    gso_ = false;
    gro_ = false;
}

// Fills slots 0 to n-1 until the batch is full or the queue is empty. It relies on open() having
// made the socket non-blocking; otherwise recvfrom would wait here for the next datagram. A
// skipped error does not advance n, so its slot is used again.
std::size_t UdpSocket::receive_batch(std::error_code& ec) {
    ec.clear();
    const SOCKET s = socket_.native_handle();
    std::size_t n = 0;
    while (n < kRecvBatch) {
        sockaddr_storage from{};
        int from_len = sizeof from;
        const int got = ::recvfrom(s, reinterpret_cast<char*>(buffer(n)), static_cast<int>(kRecvBufferBytes),
                                   0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (got == SOCKET_ERROR) {
            const int err = ::WSAGetLastError();
            // ICMP errors and an oversized datagram take their datagram with them; go on.
            if (err == WSAECONNRESET || err == WSAENETRESET || err == WSAEMSGSIZE) continue;
            // An empty queue is the normal end and leaves ec clear. Another error sets ec, yet the
            // n datagrams read before it are still returned.
            if (err != WSAEWOULDBLOCK) ec = std::error_code(err, std::system_category());
            break;
        }
        length_[n] = static_cast<std::size_t>(got);
        // The raw sockaddr carries its own family, so IPv4 and IPv6 senders need no separate
        // branches.
        std::memcpy(from_[n].data(), &from, static_cast<std::size_t>(from_len));
        from_[n].resize(static_cast<std::size_t>(from_len));
        // Zero makes receive() hand over the buffer as one whole datagram.
        segment_[n] = 0;
        ++n;
    }
    return n;
}

// One sendto per segment: 3000 bytes with a segment of 1200 go out as 1200, 1200 and 600. The
// segment must not be zero, or the offset would never advance.
UdpSocket::SendResult UdpSocket::send(const endpoint& to, const std::uint8_t* data, std::size_t len,
                                      std::size_t segment) {
    const SOCKET s = socket_.native_handle();
    bool any = false;
    for (std::size_t off = 0; off < len; off += segment) {
        const auto part = static_cast<int>(std::min(segment, len - off));
        if (::sendto(s, reinterpret_cast<const char*>(data + off), part, 0, to.data(),
                     static_cast<int>(to.size())) == SOCKET_ERROR) {
            if (any) return SendResult::Sent;  // the rest is loss QUIC repairs
            // Reached only when the first datagram failed, so Blocked means that nothing went out
            // and the caller can offer the same data again.
            const int err = ::WSAGetLastError();
            return (err == WSAEWOULDBLOCK || err == WSAENOBUFS) ? SendResult::Blocked : SendResult::Dropped;
        }
        any = true;
    }
    return SendResult::Sent;
}

// Holds up the calling thread, not just a coroutine. The poll result is not reported, so the
// caller finds out by sending again.
void UdpSocket::wait_writable(std::chrono::milliseconds limit) {
    WSAPOLLFD p{};
    p.fd = socket_.native_handle();
    p.events = POLLWRNORM;
    ::WSAPoll(&p, 1, static_cast<INT>(limit.count()));
}

}  // namespace orvik::transport::detail
