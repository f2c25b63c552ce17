#pragma once
// orvik-relay: forwards opaque datagrams between authenticated nodes over WebSocket (optionally TLS).
// Single-threaded: every connection is one coroutine on the io_context, so no state needs a lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/error.hpp"
#include "node_id_hash.hpp"
#include "transport/relay/relay_datagram.hpp"
#include "transport/relay/relay_protocol.hpp"

namespace orvik::relay_server {

using transport::relay::NodeId;

// One node's TCP connection or UDP registration (relay_peer.hpp).
struct RelayPeer;

// Whole-relay bounds, on top of the per-connection ones: together they cap what any number of
// clients can make the relay hold.
inline constexpr std::size_t kDefaultMaxConnections = 1'000;
inline constexpr std::size_t kDefaultMaxQueuedBytes = 256 * 1'024 * 1'024;
// Each connection may queue this much even when the relay-wide bound is reached, so clients that
// stopped reading cannot starve one that reads. The relay then holds at most
// max_queued_bytes + max_connections * kQueueFloor.
inline constexpr std::size_t kQueueFloor = 128 * 1'024;
// About 1 Gbit/s of 1,200-byte packets.
inline constexpr std::uint64_t kDefaultUdpPacketBudget = 100'000;

struct RelayServerConfig {
    boost::asio::ip::tcp::endpoint listen;
    // Both or neither; with them the server speaks TLS only.
    std::optional<std::filesystem::path> tls_cert;
    std::optional<std::filesystem::path> tls_key;
    std::chrono::milliseconds auth_timeout = transport::relay::kAuthTimeout;
    std::chrono::milliseconds idle_timeout = transport::relay::kIdleTimeout;
    std::size_t queue_frames = transport::relay::kQueueFrames;
    std::size_t queue_bytes = transport::relay::kQueueBytes;
    // Open TCP connections in any phase; a relay upgrade beyond this is answered 503.
    std::size_t max_connections = kDefaultMaxConnections;
    // Datagram bytes queued for all connections together (frames being written included).
    std::size_t max_queued_bytes = kDefaultMaxQueuedBytes;
    // The UDP carrier, on the TCP listener's address and port number.
    bool udp = true;
    // Datagrams per second one node may send over UDP (a burst of one second's worth passes).
    std::uint64_t udp_packet_budget = kDefaultUdpPacketBudget;
};

// Counters served at /metrics.
struct RelayMetrics {
    std::uint64_t connections = 0;    // open TCP connections, any phase
    std::uint64_t authenticated = 0;  // registered nodes
    std::uint64_t accepted_total = 0;
    std::uint64_t auth_failures_total = 0;
    std::uint64_t frames_forwarded_total = 0;
    std::uint64_t bytes_forwarded_total = 0;      // payload bytes
    std::uint64_t frames_dropped_total = 0;       // destination queue full
    std::uint64_t frames_unroutable_total = 0;    // destination not connected
    std::uint64_t clients_dropped_total = 0;      // protocol errors, oversize frames, idle
    std::uint64_t connections_refused_total = 0;  // over max_connections
    std::uint64_t queued_bytes = 0;               // now, all connections together
    std::uint64_t tcp_received_total = 0;         // datagram frames from nodes
    std::uint64_t udp_received_total = 0;
    std::uint64_t tcp_sent_total = 0;  // datagram frames to nodes
    std::uint64_t udp_sent_total = 0;
    std::uint64_t udp_cookies_sent_total = 0;
    std::uint64_t udp_expired_total = 0;
    std::uint64_t udp_malformed_total = 0;    // undecodable, or a relay-to-node type
    std::uint64_t udp_unproven_total = 0;     // Register without a good cookie for its source
    std::uint64_t udp_unknown_total = 0;      // Send or Ping from no registration with that token
    std::uint64_t udp_over_budget_total = 0;  // beyond the node's packet budget
};

class RelayServer {
public:
    // Binds the listening socket and loads the TLS files.
    static Result<std::unique_ptr<RelayServer>> create(boost::asio::io_context& io, RelayServerConfig config);
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    boost::asio::ip::tcp::endpoint local_endpoint() const;
    // The UDP carrier's address; unset without it.
    std::optional<boost::asio::ip::udp::endpoint> udp_endpoint() const;
    void start();
    // Closes the listener and every connection; the io_context then runs out of work.
    void stop();
    std::string metrics_text() const;

private:
    using Peer = RelayPeer;

    RelayServer(boost::asio::io_context& io, RelayServerConfig config);
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> handle_connection(boost::asio::ip::tcp::socket socket);
    template <class Stream>
    boost::asio::awaitable<void> serve_http(Stream stream, std::shared_ptr<Peer> peer);
    template <class WsStream, class Request>
    boost::asio::awaitable<void> serve_relay(WsStream& ws, const Request& request,
                                             std::shared_ptr<Peer> peer);
    template <class WsStream>
    boost::asio::awaitable<std::string> read_loop(WsStream& ws, Peer& peer);
    template <class WsStream>
    boost::asio::awaitable<std::string> write_loop(WsStream& ws, Peer& peer);
    boost::asio::awaitable<std::string> ping_loop(Peer& peer);

    void forward(Peer& from, const NodeId& to, std::span<const std::uint8_t> payload);
    void enqueue(const Peer& from, const std::shared_ptr<Peer>& to, std::span<const std::uint8_t> prefix,
                 std::span<const std::uint8_t> payload);

    // The UDP carrier (relay_server_udp.cpp).
    Status open_udp();
    void start_udp();
    void stop_udp();
    boost::asio::awaitable<void> udp_read_loop();
    boost::asio::awaitable<void> udp_write_loop();
    boost::asio::awaitable<void> udp_expiry_loop();
    void on_udp_datagram(const boost::asio::ip::udp::endpoint& from, std::span<const std::uint8_t> bytes);
    void on_udp_register(const boost::asio::ip::udp::endpoint& from, const transport::relay::Datagram& d);
    // Control answers go out at once or not at all, as a full network queue would drop them.
    void udp_send_now(const boost::asio::ip::udp::endpoint& to, const std::vector<std::uint8_t>& datagram);
    void udp_mark_ready(const std::shared_ptr<Peer>& peer);
    // Ends a UDP registration's presence at its address (the node table is the caller's).
    void forget_udp(Peer& peer);
    void register_peer(const std::shared_ptr<Peer>& peer);
    void unregister_peer(const Peer& peer);
    void log(const Peer& peer, const std::string& what) const;
    void release_queue(Peer& peer);

    boost::asio::io_context& io_;
    RelayServerConfig config_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::unique_ptr<boost::asio::ssl::context> tls_;
    std::unordered_map<NodeId, std::shared_ptr<Peer>, NodeIdHash> peers_;
    std::optional<boost::asio::ip::udp::socket> udp_socket_;
    transport::relay::CookieJar cookies_;
    std::unordered_map<boost::asio::ip::udp::endpoint, std::shared_ptr<Peer>, UdpEndpointHash> udp_peers_;
    std::deque<std::shared_ptr<Peer>> udp_ready_;  // nodes with datagrams waiting, served in turn
    std::optional<boost::asio::steady_timer> udp_wake_;
    std::optional<boost::asio::steady_timer> udp_expiry_timer_;
    bool udp_writer_waiting_ = false;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    // Every open connection, registered or not, so stop() can end them.
    std::unordered_map<std::uint64_t, std::weak_ptr<Peer>> live_;
    std::uint64_t next_connection_ = 0;
    std::vector<std::vector<std::uint8_t>> spare_frames_;  // see kSpareFrames
    std::size_t refusing_ = 0;                             // over-limit connections being told so
    bool stopping_ = false;
    RelayMetrics metrics_;
};

}  // namespace orvik::relay_server
