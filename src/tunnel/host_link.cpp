/*
 * Keeps one connection slot and one address list for a host, and fills the slot by connecting
 * through an endpoint. Separate mutexes guard the slot and the addresses, and no method takes
 * both. Storing a connection gives it a number and clears the authenticated flag; later calls hand
 * that number back, so they affect that connection alone. connect_host_entry takes the merged
 * address, connects under a deadline and stores the result, and connect_host reduces its answer to
 * the connection.
 */
#include "tunnel/host_link.hpp"

#include <algorithm>

#include "common/deadline.hpp"
#include "log/event_log.hpp"

namespace orvik::tunnel {

namespace asio = boost::asio;

// Members initialise in the order they are declared, so host_id_text_ reads address.id before
// address_ takes the parameter by move. Declaring address_ first would break this.
HostLink::HostLink(asio::any_io_executor executor, std::string credential, transport::NodeAddr address)
    : credential_(std::move(credential)),
      host_id_text_(transport::node_id_hex(address.id)),
      connect_gate_(std::move(executor)),
      address_(std::move(address)) {}

std::optional<transport::Connection> HostLink::connection() const {
    std::lock_guard lock(connection_mutex_);
    return connection_;
}

std::uint64_t HostLink::store_connection(transport::Connection connection) {
    std::optional<transport::Connection> previous;
    std::uint64_t number = 0;
    {
        std::lock_guard lock(connection_mutex_);
        previous = std::exchange(connection_, std::move(connection));
        number = ++connection_number_;
        connection_authenticated_ = false;
    }
    // `previous` is released here, outside the lock.
    return number;
}

void HostLink::mark_authenticated(std::uint64_t number) {
    std::lock_guard lock(connection_mutex_);
    // If a task authenticated on connection 3 and the slot now holds 4, the numbers differ and the
    // flag stays false, so 4 must still present the credential.
    if (connection_ && connection_number_ == number) connection_authenticated_ = true;
}

bool HostLink::is_authenticated() const {
    std::lock_guard lock(connection_mutex_);
    return connection_ && connection_authenticated_;
}

std::optional<transport::Connection> HostLink::take_connection() {
    std::lock_guard lock(connection_mutex_);
    // The number and the flag keep their old values here; is_authenticated also requires a
    // connection, and the next store resets the flag.
    return std::exchange(connection_, std::nullopt);
}

std::optional<HostLink::SlotEntry> HostLink::connection_entry() const {
    std::lock_guard lock(connection_mutex_);
    if (!connection_) return std::nullopt;
    // All three are copied under one lock and so describe the same connection; separate calls to
    // connection() and is_authenticated() could fall either side of a store.
    return SlotEntry{*connection_, connection_number_, connection_authenticated_};
}

bool HostLink::take_connection_if(std::uint64_t number) {
    // Declared before the lock, so it is destroyed after the mutex is released and the handle's
    // destructor runs outside it.
    std::optional<transport::Connection> taken;
    std::lock_guard lock(connection_mutex_);
    if (!connection_ || connection_number_ != number) return false;
    taken = std::exchange(connection_, std::nullopt);
    return true;
}

transport::NodeAddr HostLink::address() const {
    std::lock_guard lock(address_mutex_);
    // Learnt addresses are merged into a copy, leaving address_ as it was given, so that one
    // dropped from learnt_ also disappears from later results.
    transport::NodeAddr address = address_;
    for (const auto& learnt : learnt_) {
        if (std::find(address.direct.begin(), address.direct.end(), learnt) == address.direct.end())
            address.direct.push_back(learnt);
    }
    return address;
}

bool HostLink::add_direct_address(const asio::ip::udp::endpoint& address) {
    std::lock_guard lock(address_mutex_);
    if (std::find(address_.direct.begin(), address_.direct.end(), address) != address_.direct.end())
        return false;
    if (auto known = std::find(learnt_.begin(), learnt_.end(), address); known != learnt_.end()) {
        // With A, B, C, D held, hearing B again gives A, C, D, B, so A is still the next to be
        // dropped.
        std::rotate(known, known + 1, learnt_.end());  // heard again: the most recent now
        return false;
    }
    learnt_.push_back(address);
    // A fifth address pushes out the front one, which is the one heard longest ago.
    if (learnt_.size() > kMaxLearntAddresses) learnt_.erase(learnt_.begin());
    return true;
}

Result<EndpointPtr> build_endpoint(asio::any_io_executor executor, bool ipv4_only,
                                   const PathSettings& paths) {
    write_log_line(std::string("endpoint_build ipv4_only=") + (ipv4_only ? "true" : "false"));
    transport::EndpointConfig config;
    config.identity = transport::Identity::generate();
    config.alpns = {kTunnelAlpn};
    config.candidate_addresses = paths.candidate_addresses;
    config.offer_observed_address = paths.offer_observed_address;
    config.relay_carrier = paths.relay_carrier;
    if (ipv4_only) {
        // One IPv4 socket on any interface, port chosen by the system; no IPv6 socket.
        boost::system::error_code ec;
        const auto any_v4 = asio::ip::make_address("0.0.0.0", ec);
        if (ec) return Error("绑定 IPv4 隧道地址失败", Error(ec.message()));
        config.ipv4_only = true;
        config.bind = asio::ip::udp::endpoint(any_v4, 0);
    }
    return transport::Endpoint::bind(std::move(executor), std::move(config));
}

asio::awaitable<Result<HostLink::SlotEntry>> connect_host_entry(HostLink& link, const EndpointPtr& endpoint) {
    transport::NodeAddr address = link.address();
    write_log_line("transport_connect_start host_node_id=" + link.host_id_text());

    // A timeout or a failed connect returns before store_connection, so the slot keeps whatever it
    // held.
    auto connected = co_await within(kConnectDeadline, endpoint->connect(std::move(address), kTunnelAlpn));
    if (!connected) co_return Error("连接超时(主机可能离线或网络受限)");
    if (!connected->ok()) co_return connected->error().context("连接主机失败");

    transport::Connection connection = std::move(*connected).value();
    // The slot gets a copy of the handle, and the original moves into the returned entry, whose
    // false matches the flag just reset.
    const std::uint64_t number = link.store_connection(connection);
    write_log_line("transport_connected host_node_id=" + link.host_id_text());
    co_return HostLink::SlotEntry{std::move(connection), number, false};
}

asio::awaitable<Result<transport::Connection>> connect_host(HostLink& link, const EndpointPtr& endpoint) {
    auto entry = co_await connect_host_entry(link, endpoint);
    if (!entry.ok()) co_return std::move(entry).error();
    co_return std::move(entry->connection);
}

void close_host_connection(transport::Connection& connection) {
    connection.close(kViewerDisconnectCode, kViewerDisconnectReason);
}

}  // namespace orvik::tunnel
