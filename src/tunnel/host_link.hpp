#pragma once
// The per-host connection state shared by every tunnel task of a session, and the connect step.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/async_sync.hpp"
#include "common/error.hpp"
#include "transport/endpoint.hpp"

namespace orvik::tunnel {

inline constexpr const char* kTunnelAlpn = "orvik-tunnel/1";
inline constexpr std::chrono::seconds kConnectDeadline{40};
inline constexpr std::uint64_t kViewerDisconnectCode = 1;
inline constexpr const char* kViewerDisconnectReason = "viewer disconnect";
inline constexpr std::size_t kMaxLearntAddresses = 4;

using EndpointPtr = std::shared_ptr<transport::Endpoint>;

class HostLink {
public:
    HostLink(boost::asio::any_io_executor executor, std::string credential, transport::NodeAddr address);

    const std::string& credential() const { return credential_; }
    const std::string& host_id_text() const { return host_id_text_; }

    // Connection slot: each call holds the slot's mutex only to copy or swap the handle.
    std::optional<transport::Connection> connection() const;
    std::uint64_t store_connection(transport::Connection connection);  // releases the previous one
    std::optional<transport::Connection> take_connection();            // empties the slot

    // Each stored connection gets the next number, so that a task that looked at the slot can later
    // act on "that connection" and leave alone one that another task stored meanwhile.
    struct SlotEntry {
        transport::Connection connection;
        std::uint64_t number = 0;
        bool authenticated = false;
    };
    std::optional<SlotEntry> connection_entry() const;
    bool take_connection_if(std::uint64_t number);  // false when the slot holds another or none

    // The host grants access per connection: a credential accepted on one says nothing of the next.
    void mark_authenticated(std::uint64_t number);  // no effect once the slot holds another
    bool is_authenticated() const;                  // the connection in the slot now

    // Host address: the node id, its relays and addresses given at the start, plus the addresses
    // learnt since (the most recent few: anyone on the LAN can announce any number of them).
    transport::NodeAddr address() const;
    bool add_direct_address(const boost::asio::ip::udp::endpoint& address);  // false when known already

    // Serialises connect-if-needed, stream opening and authentication for this host.
    AsyncMutex& connect_gate() { return connect_gate_; }

private:
    const std::string credential_;
    const std::string host_id_text_;
    AsyncMutex connect_gate_;

    mutable std::mutex connection_mutex_;
    std::optional<transport::Connection> connection_;
    std::uint64_t connection_number_ = 0;
    bool connection_authenticated_ = false;

    mutable std::mutex address_mutex_;
    transport::NodeAddr address_;
    std::vector<boost::asio::ip::udp::endpoint> learnt_;  // oldest first
};

// Which of our addresses a host may try for a direct path; tests and the demo keep them to loopback.
struct PathSettings {
    std::optional<std::vector<boost::asio::ip::address>> candidate_addresses;  // unset: every interface's
    bool offer_observed_address = true;
    transport::RelayCarrier relay_carrier = transport::RelayCarrier::Auto;
};

// Binds the session's endpoint (logs endpoint_build first). Each viewer endpoint has a fresh identity.
Result<EndpointPtr> build_endpoint(boost::asio::any_io_executor executor, bool ipv4_only,
                                   const PathSettings& paths = {});

// Connects to the host within 40 s and stores the connection in the slot, not yet authenticated.
boost::asio::awaitable<Result<HostLink::SlotEntry>> connect_host_entry(HostLink& link,
                                                                       const EndpointPtr& endpoint);
boost::asio::awaitable<Result<transport::Connection>> connect_host(HostLink& link,
                                                                   const EndpointPtr& endpoint);

// Tells the host the viewer is leaving: code 1, "viewer disconnect".
void close_host_connection(transport::Connection& connection);

}  // namespace orvik::tunnel
