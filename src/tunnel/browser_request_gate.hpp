#pragma once
// The gate on the browser-to-host direction of the local proxy. A fresh connection is held until
// it is known to come from this user and its first request head is admitted (nothing reaches the
// host before); after that every further request is checked on its way (request_stream_check.hpp).

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "transport/endpoint.hpp"
#include "tunnel/request_stream_check.hpp"

namespace orvik::tunnel {

// The admitted bytes read so far (the first head and whatever followed it), to be relayed first;
// nullopt when the connection was refused (answered and closed), timed out or the browser left.
// `check` has seen every byte read and carries on in copy_checked_browser_to_host.
boost::asio::awaitable<std::optional<std::string>> admit_browser_request(
    boost::asio::ip::tcp::socket& browser, RequestStreamCheck& check, const std::string& host_id_text);

// Copies browser to host, each request checked. On a refusal nothing more reaches the host: the
// stream is abandoned both ways (host_recv stopped, so the other direction ends too) and the
// refusal is returned, to be answered once the other direction has ended.
boost::asio::awaitable<std::optional<Refusal>> copy_checked_browser_to_host(
    boost::asio::ip::tcp::socket& from, transport::SendStream& to, transport::RecvStream& host_recv,
    RequestStreamCheck& check, const std::string& host_id_text);

// Writes the refusal's answer, lets the browser read it, closes.
boost::asio::awaitable<void> answer_refusal(boost::asio::ip::tcp::socket& browser, Refusal refusal);

}  // namespace orvik::tunnel
