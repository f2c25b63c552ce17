#pragma once
// The loopback HTTP port: binding it, accepting browser connections, relaying each over its own stream.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/async_sync.hpp"
#include "common/error.hpp"
#include "tunnel/copy_sizes.hpp"
#include "tunnel/host_link.hpp"

namespace orvik::tunnel {

inline constexpr unsigned kProxyPortCandidates = 10;
inline constexpr std::uint16_t kProxyHighestPort = 65534;
inline constexpr int kProxyBacklog = 1024;
inline constexpr std::chrono::seconds kTrafficReportInterval{5};
inline constexpr std::chrono::seconds kAcceptErrorPause{1};

struct LocalProxy {
    boost::asio::ip::tcp::acceptor listener;
    std::uint16_t port = 0;
    std::uint32_t send_buffer = 0;  // as the system reports it after our request

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Binds 127.0.0.1 on the requested port or one of the next nine (never above 65534).
Result<LocalProxy> bind_local_proxy(boost::asio::any_io_executor executor, std::uint16_t requested_port);

// Accepts browser connections until `stop` fires; each gets its own relay task.
boost::asio::awaitable<void> run_proxy_listener(LocalProxy proxy, std::shared_ptr<HostLink> link,
                                                EndpointPtr endpoint, std::shared_ptr<StopSignal> stop);

// Relays one browser connection over its own authenticated stream, both directions independently.
boost::asio::awaitable<void> relay_browser_connection(boost::asio::ip::tcp::socket browser,
                                                      std::shared_ptr<HostLink> link, EndpointPtr endpoint);

}  // namespace orvik::tunnel
