#pragma once
// A UDP socket that moves datagrams in batches. How is per system: linux/ uses UDP GSO
// (UDP_SEGMENT) or sendmmsg out and recvmmsg with UDP GRO in, whichever the kernel offers;
// windows/ one Winsock call per datagram. Buffers are allocated once per socket.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>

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
    ~UdpSocket();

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
    // socket buffer is full and nothing was sent; Dropped: the system refused them for good.
    SendResult send(const endpoint& to, const std::uint8_t* data, std::size_t len, std::size_t segment);

    // Blocks until the socket takes writes again or `limit` passed (for the last sends at close).
    void wait_writable(std::chrono::milliseconds limit);

private:
    struct Batch;  // the system's own receive state

    explicit UdpSocket(const boost::asio::any_io_executor& executor);
    void set_options(const endpoint& bind_to);  // before bind; sets gso_ and gro_
    std::size_t receive_batch(std::error_code& ec);
    std::uint8_t* buffer(std::size_t i) { return rx_memory_.get() + i * kRecvBufferBytes; }

    boost::asio::ip::udp::socket socket_;
    endpoint local_;
    bool gso_ = false;
    bool gro_ = false;

    std::unique_ptr<std::uint8_t[]> rx_memory_;  // kRecvBatch buffers of kRecvBufferBytes
    std::unique_ptr<Batch> batch_;
    // What receive_batch read: buffer i holds length_[i] bytes from from_[i].
    std::array<endpoint, kRecvBatch> from_{};
    std::array<std::size_t, kRecvBatch> length_{};
    std::array<std::size_t, kRecvBatch> segment_{};  // GRO segment size per buffer, 0 = whole
};

template <class F>
std::size_t UdpSocket::receive(F&& on_datagram, std::error_code& ec) {
    const std::size_t n = receive_batch(ec);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t len = length_[i];
        const std::uint8_t* data = buffer(i);
        const std::size_t seg = segment_[i] ? segment_[i] : len;
        for (std::size_t off = 0; off < len; off += seg)
            on_datagram(data + off, std::min(seg, len - off), from_[i]);
    }
    return n;
}

}  // namespace orvik::transport::detail
