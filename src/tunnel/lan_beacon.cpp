/*
 * Listens for UDP beacons and turns each valid one for this host into a direct address on the
 * link. A datagram goes through parse_lan_beacon, its port is joined to the sender's IP address,
 * and an address new to the link is passed on to the endpoint. The loop runs until the stop signal
 * or a receive error; a failed open or bind ends the task with a log line.
 */
#include "tunnel/lan_beacon.hpp"

#include <array>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/event_log.hpp"

namespace orvik::tunnel {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> run_lan_beacon_listener(std::shared_ptr<HostLink> link, EndpointPtr endpoint,
                                              std::shared_ptr<StopSignal> stop, LanBeaconSettings settings) {
    const std::string& id = link->host_id_text();
    // Only the exact value "0" disables the listener; unset, empty or "false" leaves it running.
    if (const char* env = std::getenv(kLanBeaconEnv); env != nullptr && std::string_view(env) == "0") {
        write_log_line("lan_beacon_disabled host_node_id=" + id);
        co_return;
    }

    udp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(settings.address, settings.port), ec);
    if (ec) {
        write_log_line("lan_beacon_listener_failed host_node_id=" + id +
                       " port=" + std::to_string(settings.port) + " error=" + ec.message());
        co_return;
    }

    std::array<char, kLanBeaconBufferBytes> buffer{};
    udp::endpoint sender;
    for (;;) {
        auto outcome = co_await (
            socket.async_receive_from(asio::buffer(buffer), sender, asio::as_tuple(asio::use_awaitable)) ||
            stop->wait());
        // The receive may win the race while a stop is also pending, so the signal itself is
        // checked too.
        if (outcome.index() == 1 || stop->triggered()) co_return;
        auto [error, size] = std::get<0>(outcome);
        if (error) {
            write_log_line("lan_beacon_receive_failed host_node_id=" + id + " error=" + error.message());
            co_return;
        }
        const auto port = parse_lan_beacon(std::string_view(buffer.data(), size), id);
        if (!port || !sender.address().is_v4()) continue;
        // The IP comes from the packet and the port from its text; the UDP source port is not
        // used.
        const udp::endpoint discovered(sender.address(), *port);
        // A repeat returns false and skips the endpoint update, though it still refreshes the
        // address's place in the link's list.
        if (link->add_direct_address(discovered)) endpoint->add_node_addr(link->address());
        write_log_line("lan_beacon_discovered host_node_id=" + id +
                       " address=" + discovered.address().to_string() + ":" + std::to_string(*port));
    }
}

}  // namespace orvik::tunnel
