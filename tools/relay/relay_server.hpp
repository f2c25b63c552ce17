#pragma once
// orvik-relay: forwards opaque datagrams between authenticated nodes over WebSocket (optionally TLS).
// Single-threaded: every connection is one coroutine on the io_context, so no state needs a lock.

#include <chrono>
#include <cstdint>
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
#include <boost/asio/ssl/context.hpp>

#include "common/error.hpp"
#include "node_id_hash.hpp"
#include "transport/relay/relay_protocol.hpp"

namespace orvik::relay_server {

using transport::relay::NodeId;

// Whole-relay bounds, on top of the per-connection ones: together they cap what any number of
// clients can make the relay hold.
inline constexpr std::size_t kDefaultMaxConnections = 1'000;
inline constexpr std::size_t kDefaultMaxQueuedBytes = 256 * 1'024 * 1'024;
// Each connection may queue this much even when the relay-wide bound is reached, so clients that
// stopped reading cannot starve one that reads. The relay then holds at most
// max_queued_bytes + max_connections * kQueueFloor.
inline constexpr std::size_t kQueueFloor = 128 * 1'024;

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
};

class RelayServer {
public:
    // Binds the listening socket and loads the TLS files.
    static Result<std::unique_ptr<RelayServer>> create(boost::asio::io_context& io, RelayServerConfig config);
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    boost::asio::ip::tcp::endpoint local_endpoint() const;
    void start();
    // Closes the listener and every connection; the io_context then runs out of work.
    void stop();
    std::string metrics_text() const;

private:
    struct Peer;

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
    void register_peer(const std::shared_ptr<Peer>& peer);
    void unregister_peer(const Peer& peer);
    void log(const Peer& peer, const std::string& what) const;
    void release_queue(Peer& peer);

    boost::asio::io_context& io_;
    RelayServerConfig config_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::unique_ptr<boost::asio::ssl::context> tls_;
    std::unordered_map<NodeId, std::shared_ptr<Peer>, NodeIdHash> peers_;
    // Every open connection, registered or not, so stop() can end them.
    std::unordered_map<std::uint64_t, std::weak_ptr<Peer>> live_;
    std::uint64_t next_connection_ = 0;
    std::vector<std::vector<std::uint8_t>> spare_frames_;  // see kSpareFrames
    std::size_t refusing_ = 0;                             // over-limit connections being told so
    bool stopping_ = false;
    RelayMetrics metrics_;
};

}  // namespace orvik::relay_server
