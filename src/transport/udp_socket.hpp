#pragma once
// A UDP socket that moves datagrams in batches: UDP GSO (UDP_SEGMENT) or sendmmsg out, recvmmsg
// with UDP GRO in, whichever the kernel offers. Buffers are allocated once per socket.

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/error.hpp"
#include "transport/constants.hpp"

namespace orvik::transport::detail {

class UdpSocket {
public:
    using endpoint = boost::asio::ip::udp::endpoint;

    // Opens, sets options (buffers, GSO/GRO, don't-fragment; IPV6_V6ONLY for IPv6) and binds.
    static Result<std::unique_ptr<UdpSocket>> open(const boost::asio::any_io_executor& executor,
                                                   const endpoint& bind_to);

    boost::asio::ip::udp::socket& socket() { return socket_; }
    const endpoint& local() const { return local_; }
    bool is_v6() const { return local_.address().is_v6(); }
    bool gso() const { return gso_; }
    bool gro() const { return gro_; }

    // Reads what is waiting, up to one batch, without blocking. Calls on_datagram(data, len, from)
    // for each datagram (coalesced GRO buffers are split). Returns the number of buffers read.
    template <class F>
    std::size_t receive(F&& on_datagram, std::error_code& ec);

    enum class SendResult { Sent, Blocked, Dropped };
    // Sends len bytes as datagrams of `segment` bytes (the last may be shorter). Blocked: the
    // socket buffer is full and nothing was sent; Dropped: the kernel refused them for good.
    SendResult send(const endpoint& to, const std::uint8_t* data, std::size_t len, std::size_t segment);

private:
    explicit UdpSocket(const boost::asio::any_io_executor& executor);
    std::size_t receive_batch(std::error_code& ec);

    boost::asio::ip::udp::socket socket_;
    endpoint local_;
    bool gso_ = false;
    bool gro_ = false;

    struct Slot {
        sockaddr_storage from;
        iovec iov;
        alignas(cmsghdr) std::uint8_t control[64];
    };
    std::unique_ptr<std::uint8_t[]> rx_memory_;
    std::array<Slot, kRecvBatch> slots_{};
    std::array<mmsghdr, kRecvBatch> msgs_{};
    std::array<std::size_t, kRecvBatch> segment_{};  // GRO segment size per buffer, 0 = whole
};

template <class F>
std::size_t UdpSocket::receive(F&& on_datagram, std::error_code& ec) {
    const std::size_t n = receive_batch(ec);
    endpoint from;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t len = msgs_[i].msg_len;
        const auto* data = static_cast<const std::uint8_t*>(slots_[i].iov.iov_base);
        std::memcpy(from.data(), &slots_[i].from, msgs_[i].msg_hdr.msg_namelen);
        from.resize(msgs_[i].msg_hdr.msg_namelen);
        const std::size_t seg = segment_[i] ? segment_[i] : len;
        for (std::size_t off = 0; off < len; off += seg)
            on_datagram(data + off, std::min(seg, len - off), from);
    }
    return n;
}

}  // namespace orvik::transport::detail
