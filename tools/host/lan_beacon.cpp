/*
 * Sends one fixed datagram over UDP again and again until its coroutine is cancelled. The caller
 * builds the text once and passes it in with the target. A failure to set up the socket ends the
 * coroutine, while a failed send only costs that round.
 */
#include "host/lan_beacon.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/host_log.hpp"

namespace orvik::host {

namespace asio = boost::asio;
using asio::ip::udp;

// The fields are separated by single spaces: node id "ab12" and port 4433 give "OV1-LAN1 ab12
// 4433".
std::string lan_beacon_text(const std::string& node_id_hex, std::uint16_t tunnel_port) {
    return "OV1-LAN1 " + node_id_hex + " " + std::to_string(tunnel_port);
}

// The target and the text are taken by value, so the coroutine's own frame keeps them alive across
// its suspensions.
asio::awaitable<void> send_lan_beacons(udp::endpoint target, std::string text) {
    auto executor = co_await asio::this_coro::executor;
    udp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(target.protocol(), ec);
    if (!ec && target.address().is_v4() && target.address().to_v4() == asio::ip::address_v4::broadcast()) {
        socket.set_option(asio::socket_base::broadcast(true), ec);
    }
    if (ec) {
        log_line("lan_beacon_failed error=" + ec.message());
        co_return;
    }
    asio::steady_timer timer(executor);
    bool reported = false;
    for (;;) {
        auto [send_ec, sent] =
            co_await socket.async_send_to(asio::buffer(text), target, asio::as_tuple(asio::use_awaitable));
        (void)sent;
        // The flag is never cleared, so a later failure stays quiet even if sends worked in
        // between.
        if (send_ec && !reported) {
            log_line("lan_beacon_failed error=" + send_ec.message());
            reported = true;
        }
        // The wait starts after the send has completed, so the interval is a pause between sends.
        timer.expires_after(kLanBeaconInterval);
        auto [wait_ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // The wait ends with an error when it is cancelled, and that is the way out of the loop.
        if (wait_ec) co_return;
    }
}

}  // namespace orvik::host
