#pragma once
// One node's link to the relay: a TCP connection (any phase) or a UDP registration. Shared by the
// server's TCP and UDP halves; touched only on the relay's one thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "packet_budget.hpp"
#include "transport/relay/relay_datagram.hpp"
#include "transport/relay/relay_protocol.hpp"

namespace orvik::relay_server {

struct RelayPeer {
    explicit RelayPeer(boost::asio::any_io_executor ex) : wake(std::move(ex)) {}

    std::uint64_t serial = 0;
    std::string remote;  // "ip:port" for log lines
    boost::asio::ip::tcp::endpoint remote_endpoint;
    std::optional<transport::relay::NodeId> id;  // set once authenticated
    bool over_limit = false;                     // arrived with the relay full: an upgrade is refused
    // For abort(): shutdown() wakes every pending operation on the socket.
    std::optional<boost::asio::ip::tcp::socket::native_handle_type> fd;

    std::deque<std::vector<std::uint8_t>> queue;
    std::size_t queued_bytes = 0;
    std::size_t in_flight = 0;  // bytes of the datagram frame being written, still counted as queued
    std::deque<std::vector<std::uint8_t>> control;
    boost::asio::steady_timer wake;
    std::optional<std::string> kick;  // close the WebSocket with this reason
    std::optional<std::chrono::steady_clock::time_point> write_started;
    std::chrono::steady_clock::time_point last_rx{};
    std::chrono::steady_clock::time_point last_ping{};
    std::array<std::pair<transport::relay::NodeId, std::chrono::steady_clock::time_point>, 8> gone_sent{};
    std::size_t gone_next = 0;
    bool closing = false;

    // UDP carrier: the address that proved itself with a cookie, the only one datagrams go to.
    bool udp = false;
    boost::asio::ip::udp::endpoint udp_remote;
    transport::relay::Token token{};
    PacketBudget budget;
    bool udp_ready = false;  // waiting in the UDP writer's round

    void abort() {
        closing = true;
        if (fd) ::shutdown(*fd, boost::asio::ip::tcp::socket::shutdown_both);
        wake.cancel();
    }
    void push_control(std::vector<std::uint8_t> frame) {
        if (control.size() >= transport::relay::kControlQueueFrames) return;
        control.push_back(std::move(frame));
        wake.cancel();
    }
};

}  // namespace orvik::relay_server
