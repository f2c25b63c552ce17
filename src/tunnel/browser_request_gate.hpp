#pragma once
// Holds a fresh browser connection until its first request head shows it is addressed to this
// loopback port (see request_host_check.hpp); nothing reaches the host before that.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace orvik::tunnel {

// The bytes read so far (the head and whatever followed it), to be relayed first; nullopt when
// the request was refused with 421, timed out or the browser left. A refused browser is closed.
boost::asio::awaitable<std::optional<std::string>> admit_browser_request(
    boost::asio::ip::tcp::socket& browser, const std::string& host_id_text);

}  // namespace orvik::tunnel
