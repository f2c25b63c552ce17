#include "tunnel/host_link.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/event_log.hpp"

namespace orvik::tunnel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

HostLink::HostLink(asio::any_io_executor executor, std::string credential, transport::NodeAddr address)
    : credential_(std::move(credential)),
      host_id_text_(transport::node_id_hex(address.id)),
      connect_gate_(std::move(executor)),
      address_(std::move(address)) {}

std::optional<transport::Connection> HostLink::connection() const {
    std::lock_guard lock(connection_mutex_);
    return connection_;
}

void HostLink::store_connection(transport::Connection connection) {
    std::optional<transport::Connection> previous;
    {
        std::lock_guard lock(connection_mutex_);
        previous = std::exchange(connection_, std::move(connection));
    }
    // `previous` is released here, outside the lock.
}

std::optional<transport::Connection> HostLink::take_connection() {
    std::lock_guard lock(connection_mutex_);
    return std::exchange(connection_, std::nullopt);
}

transport::NodeAddr HostLink::address() const {
    std::lock_guard lock(address_mutex_);
    return address_;
}

bool HostLink::add_direct_address(const asio::ip::udp::endpoint& address) {
    std::lock_guard lock(address_mutex_);
    if (std::find(address_.direct.begin(), address_.direct.end(), address) != address_.direct.end()) return false;
    address_.direct.push_back(address);
    return true;
}

std::string HostLink::last_path_text() const {
    std::lock_guard lock(path_mutex_);
    return last_path_text_;
}

void HostLink::set_last_path_text(std::string text) {
    std::lock_guard lock(path_mutex_);
    last_path_text_ = std::move(text);
}

Result<EndpointPtr> build_endpoint(asio::any_io_executor executor, bool ipv4_only) {
    write_log_line(std::string("endpoint_build ipv4_only=") + (ipv4_only ? "true" : "false"));
    transport::EndpointConfig config{.identity = transport::Identity::generate()};
    config.alpns = {kTunnelAlpn};
    config.ipv4_only = ipv4_only;
    auto endpoint = transport::Endpoint::bind(std::move(executor), std::move(config));
    if (!endpoint.ok() && ipv4_only) return endpoint.error().context("绑定 IPv4 隧道地址失败");
    return endpoint;
}

asio::awaitable<Result<transport::Connection>> connect_host(HostLink& link, const EndpointPtr& endpoint) {
    transport::NodeAddr address = link.address();
    write_log_line("transport_connect_start host_node_id=" + link.host_id_text());

    asio::steady_timer deadline(co_await asio::this_coro::executor, kConnectDeadline);
    auto outcome = co_await (endpoint->connect(std::move(address), kTunnelAlpn) ||
                             deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) co_return Error("连接超时(主机可能离线或网络受限)");

    auto& connected = std::get<0>(outcome);
    if (!connected.ok()) co_return connected.error().context("连接主机失败");

    link.store_connection(*connected);
    link.authenticated = false;
    write_log_line("transport_connected host_node_id=" + link.host_id_text());
    co_return std::move(connected).value();
}

void close_host_connection(transport::Connection& connection) {
    connection.close(kViewerDisconnectCode, kViewerDisconnectReason);
}

}  // namespace orvik::tunnel
