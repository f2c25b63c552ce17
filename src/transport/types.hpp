#pragma once
// Plain values of the transport's public interface.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "common/error.hpp"
#include "transport/constants.hpp"
#include "transport/identity.hpp"
#include "transport/node_id.hpp"
#include "transport/relay/relay_carrier.hpp"

namespace orvik::transport {

// The failure of a client handshake whose peer proved another key than the node dialled; the
// dialer tells it from other failures by this text, so it is written once.
inline constexpr std::string_view kPeerKeyMismatch = "peer key does not match the dialled node id";

// What a peer can be reached at.
struct NodeAddr {
    NodeId id{};
    std::vector<std::string> relay_urls;                 // e.g. "http://127.0.0.1:3340"
    std::vector<boost::asio::ip::udp::endpoint> direct;  // direct UDP addresses
};

// The path a connection's packets currently take.
struct PathInfo {
    enum class Kind { None, Direct, Relay } kind = Kind::None;
    boost::asio::ip::udp::endpoint remote;  // Direct
    std::string relay_url;                  // Relay, as dialled
};

// Why a connection ended.
struct CloseInfo {
    enum class By {
        Local,           // close() here, the last handle dropped, or the endpoint closed
        Peer,            // the peer closed it; code and reason are the peer's
        IdleTimeout,     // nothing heard from the peer for the idle timeout
        StatelessReset,  // the peer no longer knows the connection (restarted)
        Error            // a protocol or I/O failure; reason describes it
    } by = By::Error;
    std::uint64_t code = 0;  // application error code when By::Peer/Local
    std::string reason;      // the peer's reason bytes, or a description
    // A local failure's kind, for the cases code decides on.
    ErrorKind kind = ErrorKind::unspecified;
};

// What one connection's sender and receiver look like right now, for benchmarks and diagnostics.
struct ConnectionStats {
    std::uint64_t cwnd = 0;             // congestion window, bytes
    std::uint64_t ssthresh = 0;         // UINT64_MAX until the first congestion event
    std::uint64_t bytes_in_flight = 0;  // sent, not yet acknowledged or declared lost
    std::chrono::microseconds smoothed_rtt{0}, min_rtt{0}, latest_rtt{0};
    std::uint64_t pto_count = 0;           // current probe timeout backoff
    std::uint64_t packets_sent = 0;        // QUIC packets written
    std::uint64_t batches_sent = 0;        // send calls (one GSO batch or one datagram each)
    std::uint64_t packets_received = 0;    // QUIC packets handed to QUIC
    std::uint64_t write_passes = 0;        // rounds of packet writing
    std::uint64_t empty_write_passes = 0;  // of those, rounds that had nothing to send
    std::uint64_t timer_wakeups = 0;       // loss, ACK-delay, keep-alive and pacing timers
    std::uint64_t congestion_events = 0;   // times the congestion window was cut
    std::size_t datagram_size = 0;         // largest datagram on the current path, bytes
};

// Text such as "closed by peer (code 1: viewer disconnect)", for error messages and logs.
std::string describe(const CloseInfo& info);

struct EndpointStats {
    std::size_t connections = 0;       // in any state, including closing
    std::size_t connection_ids = 0;    // routing entries
    std::size_t waiting_connects = 0;  // connect() calls in progress
};

struct EndpointConfig {
    Identity identity;                                   // a fresh random one unless set
    std::vector<std::string> alpns;                      // server: accepted list; client: chosen per connect
    bool ipv4_only = false;                              // one IPv4 socket on 0.0.0.0:0, no IPv6 socket
    std::optional<boost::asio::ip::udp::endpoint> bind;  // one socket on exactly this address
    std::chrono::milliseconds keep_alive = kDefaultKeepAlive;  // 0 turns keep-alive off
    std::uint64_t stream_receive_window = kDefaultStreamReceiveWindow;
    std::uint64_t connection_receive_window = kDefaultConnectionReceiveWindow;
    // Bidirectional streams a peer may open at once from the start; Connection::raise_peer_limits
    // adds more per connection.
    std::uint64_t peer_bidi_streams = kMaxConcurrentBidiStreams;
    std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout;
    bool accept_incoming = false;  // server side

    // Relays this endpoint registers at, so peers can reach it by node id alone (a host's home
    // relays). Relays named in a dialled NodeAddr are joined on demand as well.
    std::vector<std::string> relay_urls;
    std::optional<std::filesystem::path> relay_ca_file;  // trusted besides the system CAs
    // Auto: UDP to the relay first, its TCP/TLS connection when UDP gets no answer or stops answering.
    RelayCarrier relay_carrier = RelayCarrier::Auto;
    // Addresses offered to peers as direct-path candidates, each with our UDP socket's port.
    // Unset: every address of the machine's interfaces. Tests keep this to loopback or to
    // addresses inside their own network namespaces.
    std::optional<std::vector<boost::asio::ip::address>> candidate_addresses;
    // Also offer the address a relay saw us connect from (with our UDP port), which is what a
    // peer behind another NAT must aim at.
    bool offer_observed_address = true;
};

}  // namespace orvik::transport
