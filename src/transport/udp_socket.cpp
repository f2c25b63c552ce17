/*
 * Builds a ready UDP socket in a fixed order: open, IPv6-only, non-blocking, options, bind, read
 * back the address, allocate receive memory. A failure at a checked step returns an Error, and the
 * unique_ptr then destroys the half-built object and its socket with it. Callers therefore get
 * either a bound socket or a message naming the step.
 */
#include "transport/udp_socket.hpp"

#include <string>

#include <boost/asio/ip/v6_only.hpp>

namespace orvik::transport::detail {

Result<std::unique_ptr<UdpSocket>> UdpSocket::open(const boost::asio::any_io_executor& executor,
                                                   const endpoint& bind_to) {
    std::unique_ptr<UdpSocket> s(new UdpSocket(executor));
    boost::system::error_code ec;
    const std::string where = bind_to.address().to_string() + " port " + std::to_string(bind_to.port());
    s->socket_.open(bind_to.protocol(), ec);
    if (ec) return Error("cannot open a UDP socket for " + where + ": " + ec.message());
    if (bind_to.address().is_v6()) {
        s->socket_.set_option(boost::asio::ip::v6_only(true), ec);
        if (ec) return Error("cannot make the IPv6 socket IPv6-only: " + ec.message());
    }
    s->socket_.non_blocking(true, ec);
    s->set_options(bind_to);

    s->socket_.bind(bind_to, ec);
    if (ec) return Error("cannot bind UDP " + where + ": " + ec.message());
    // With port 0 in bind_to the system picks the port, so the real one is read back.
    s->local_ = s->socket_.local_endpoint(ec);
    if (ec) return Error("cannot read the bound UDP address: " + ec.message());
    // Left uninitialised on purpose: receive() only reads the bytes a receive has filled.
    s->rx_memory_ = std::make_unique_for_overwrite<std::uint8_t[]>(kRecvBatch * kRecvBufferBytes);
    return s;
}

}  // namespace orvik::transport::detail
