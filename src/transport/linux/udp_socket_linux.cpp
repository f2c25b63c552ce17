// The Linux UDP socket: UDP GSO or sendmmsg out, recvmmsg with UDP GRO in.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "transport/udp_socket.hpp"

#ifndef UDP_SEGMENT
// Fallbacks for system headers without these names. Whether the running kernel knows the options
// is found out in set_options().
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace orvik::transport::detail {
namespace {

// As large as allowed: SO_*BUFFORCE works for privileged processes, otherwise the kernel caps
// the plain option at net.core.[rw]mem_max.
void grow_buffer(int fd, int force_opt, int opt) {
    const int want = kSocketBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, force_opt, &want, sizeof want) == 0) return;
    ::setsockopt(fd, SOL_SOCKET, opt, &want, sizeof want);
}

}  // namespace

// Memory that recvmmsg writes into, kept between calls so receiving allocates nothing. Each entry
// of msgs points into the slot with the same index.
struct UdpSocket::Batch {
    struct Slot {
        sockaddr_storage from;
        iovec iov;
        // Aligned for cmsghdr because the CMSG macros read headers in place.
        alignas(cmsghdr) std::uint8_t control[64];
    };
    std::array<Slot, kRecvBatch> slots{};
    std::array<mmsghdr, kRecvBatch> msgs{};
};

UdpSocket::UdpSocket(const boost::asio::any_io_executor& executor)
    : socket_(executor), batch_(std::make_unique<Batch>()) {}

// Defaulted here, where Batch is a complete type, as its unique_ptr needs that to delete it.
UdpSocket::~UdpSocket() = default;

void UdpSocket::set_options(const endpoint& bind_to) {
    const int fd = socket_.native_handle();
    grow_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
    grow_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
    // Don't fragment: QUIC sizes its own packets and probes the path MTU.
    if (bind_to.address().is_v6()) {
        const int v = IPV6_PMTUDISC_PROBE;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, sizeof v);
    } else {
        const int v = IP_PMTUDISC_PROBE;
        ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v);
    }
    int probe = 0;
    // A segment size of 0 leaves segmentation off for the socket, so this only tests whether the
    // kernel accepts the option. send() passes the real size with each message.
    gso_ = ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &probe, sizeof probe) == 0;
    const int on = 1;
    gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

// Fills length_, from_ and segment_ for the first n entries and returns n. A return of 0 with `ec`
// clear means that nothing was waiting or that the error was one of the harmless ones below.
std::size_t UdpSocket::receive_batch(std::error_code& ec) {
    ec.clear();
    auto& slots = batch_->slots;
    auto& msgs = batch_->msgs;
    for (std::size_t i = 0; i < kRecvBatch; ++i) {
        slots[i].iov.iov_base = buffer(i);
        slots[i].iov.iov_len = kRecvBufferBytes;
        msghdr& h = msgs[i].msg_hdr;
        h.msg_name = &slots[i].from;
        // The kernel overwrites the name length, control length and flags on each receive, so they
        // are set again before each call. A stale, shorter length would cut off the next address.
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_iov = &slots[i].iov;
        h.msg_iovlen = 1;
        h.msg_control = slots[i].control;
        h.msg_controllen = sizeof slots[i].control;
        h.msg_flags = 0;
        msgs[i].msg_len = 0;
    }
    int n;
    do {
        n = ::recvmmsg(socket_.native_handle(), msgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // ICMP errors surface as ECONNREFUSED and friends on some kernels; they are not fatal.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED && errno != EHOSTUNREACH &&
            errno != ENETUNREACH)
            ec = std::error_code(errno, std::generic_category());
        return 0;
    }
    for (int i = 0; i < n; ++i) {
        msghdr& h = msgs[i].msg_hdr;
        length_[i] = msgs[i].msg_len;
        std::memcpy(from_[i].data(), &slots[i].from, h.msg_namelen);
        from_[i].resize(h.msg_namelen);
        // Stays 0 unless the kernel reports that it joined datagrams. With length 3000 and segment
        // 1200 the buffer holds datagrams of 1200, 1200 and 600 bytes.
        segment_[i] = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int seg = 0;
                std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
                segment_[i] = static_cast<std::size_t>(seg);
            }
        }
    }
    return static_cast<std::size_t>(n);
}

UdpSocket::SendResult UdpSocket::send(const endpoint& to, const std::uint8_t* data, std::size_t len,
                                      std::size_t segment) {
    const int fd = socket_.native_handle();
    auto fate = [](int err) {
        return (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) ? SendResult::Blocked
                                                                       : SendResult::Dropped;
    };
    // Data that fits one segment goes out as a plain datagram on this path even without GSO.
    if (len <= segment || gso_) {
        iovec iov{const_cast<std::uint8_t*>(data), len};
        msghdr msg{};
        msg.msg_name = const_cast<sockaddr*>(to.data());
        msg.msg_namelen = static_cast<socklen_t>(to.size());
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        // Only data longer than one segment carries the segment size; the kernel then cuts the
        // buffer into datagrams of that size, the last one possibly shorter.
        if (len > segment) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto seg = static_cast<std::uint16_t>(segment);
            std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
        }
        ssize_t n;
        do {
            n = ::sendmsg(fd, &msg, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n >= 0) return SendResult::Sent;
        // A device without segmentation offload refuses GSO with EIO: fall back for good.
        if (len > segment && errno == EIO) {
            // Falls through to sendmmsg below with the same data, so this call still sends it.
            // Later calls skip the GSO attempt.
            gso_ = false;
        } else {
            return fate(errno);
        }
    }
    // One message per datagram, one syscall for all of them.
    std::array<mmsghdr, kMaxGsoSegments> msgs{};
    std::array<iovec, kMaxGsoSegments> iovs{};
    std::size_t count = 0;
    // With len 3000 and segment 1200 the offsets are 0, 1200 and 2400, and min() trims the last
    // datagram to 600 bytes.
    for (std::size_t off = 0; off < len && count < msgs.size(); off += segment, ++count) {
        iovs[count] = iovec{const_cast<std::uint8_t*>(data + off), std::min(segment, len - off)};
        msghdr& h = msgs[count].msg_hdr;
        h.msg_name = const_cast<sockaddr*>(to.data());
        h.msg_namelen = static_cast<socklen_t>(to.size());
        h.msg_iov = &iovs[count];
        h.msg_iovlen = 1;
    }
    std::size_t sent = 0;
    while (sent < count) {
        // sendmmsg may take only some of the messages, so the next round starts after those
        // already sent.
        const int n = ::sendmmsg(fd, msgs.data() + sent, static_cast<unsigned>(count - sent), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // Blocked or Dropped is reported here only when not a single datagram has left.
        if (n < 0) return sent == 0 ? fate(errno) : SendResult::Sent;  // the rest is loss QUIC repairs
        sent += static_cast<std::size_t>(n);
    }
    return SendResult::Sent;
}

// Returns when the socket is writable, the limit has passed or a signal arrives, without telling
// which, so a later send() can still be Blocked. poll takes a negative limit as no limit.
void UdpSocket::wait_writable(std::chrono::milliseconds limit) {
    pollfd p{socket_.native_handle(), POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(limit.count()));
}

}  // namespace orvik::transport::detail
