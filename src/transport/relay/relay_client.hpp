#pragma once
// A connection to one relay server that carries opaque datagrams to and from other nodes.
// It reconnects by itself (exponential backoff with jitter) until close().

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/error.hpp"
#include "transport/relay/relay_carrier.hpp"
#include "transport/relay/relay_datagram.hpp"
#include "transport/relay/relay_protocol.hpp"

namespace boost::asio::ssl {
class context;
}

namespace orvik::transport::relay {

// Signs the Auth message with the node's Ed25519 key (transport::Identity::sign).
using SignFn = std::function<std::array<std::uint8_t, 64>(std::span<const std::uint8_t>)>;

struct RelayClientConfig {
    std::string url;  // ws:// or http:// (plain), wss:// or https:// (TLS)
    NodeId node_id{};
    SignFn sign;
    // Trusted in addition to the system CAs (tests use a self-signed certificate).
    std::optional<std::filesystem::path> extra_ca_file;

    std::size_t queue_frames = kQueueFrames;
    std::size_t queue_bytes = kQueueBytes;
    std::chrono::milliseconds backoff_initial{100};
    std::chrono::milliseconds backoff_max{5'000};
    // TCP connect, TLS, upgrade and Auth together (name resolution keeps the system's own limits).
    std::chrono::milliseconds connect_timeout{10'000};
    // Silence from the relay this long means the connection is dead; a Ping goes out after half of it.
    std::chrono::milliseconds idle_timeout = kIdleTimeout;

    // Auto: UDP (to the URL's host and port number) and TCP/TLS race, UDP with a head start; the
    // first to send its registration (Register or Auth) is the one used, so the relay never holds
    // both. A UDP carrier that stops answering starts the race again at once.
    RelayCarrier carrier = RelayCarrier::Auto;
    std::chrono::milliseconds udp_head_start = kUdpHeadStart;
    // Each of kUdpTries Hellos and Registers waits this long for its answer.
    std::chrono::milliseconds udp_answer_deadline = kUdpAnswerDeadline;
    std::chrono::milliseconds udp_ping_interval = kUdpPingInterval;
    std::chrono::milliseconds udp_silence = kUdpSilence;
};

struct RelayClientStats {
    std::uint64_t sent = 0;             // datagrams written to the relay
    std::uint64_t received = 0;         // datagrams delivered to on_datagram
    std::uint64_t dropped = 0;          // refused by send(), or still queued when a connection ended
    std::uint64_t connects = 0;         // successful authentications, the first one included
    std::uint64_t udp_connects = 0;     // of those, registrations over UDP
    std::uint64_t control_queued = 0;   // Pongs and Pings waiting to go out now
    std::uint64_t control_dropped = 0;  // not queued: the relay sent Pings faster than it read Pongs
};

class RelayClient : public std::enable_shared_from_this<RelayClient> {
public:
    using DatagramHandler = std::function<void(const NodeId& src, std::span<const std::uint8_t> payload)>;
    using PeerGoneHandler = std::function<void(const NodeId& node)>;
    using ConnectedHandler = std::function<void()>;

    // Checks the URL and the CA file; nothing connects before start().
    static Result<std::shared_ptr<RelayClient>> create(boost::asio::any_io_executor executor,
                                                       RelayClientConfig config);
    ~RelayClient();
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    // Set both before start(). Called on the client's strand; the payload is valid only during the call.
    void on_datagram(DatagramHandler handler);
    void on_peer_gone(PeerGoneHandler handler);
    // After every successful authentication (observed_address() is fresh by then).
    void on_connected(ConnectedHandler handler);

    void start();
    // Stops reconnecting and drops the connection. Safe from any thread; later calls do nothing.
    void close();

    // Copies the datagram into the send queue. Returns false (and drops it) when disconnected, when the
    // payload exceeds kMaxPayload, or when the queue is full. Never blocks; safe from any thread.
    bool send(const NodeId& dst, std::span<const std::uint8_t> payload);
    // Sends a burst of QUIC packets of `segment` bytes each (the last may be shorter) as bundle payloads
    // (relay_bundle.hpp). Packets join the last queued frame when it is a bundle for the same node with
    // room left, so a busy path sends fewer, fuller frames. Returns false when any packet was dropped.
    bool send_packets(const NodeId& dst, std::span<const std::uint8_t> data, std::size_t segment);

    bool is_connected() const { return connected_.load(std::memory_order_acquire); }
    // True while the current connection is the UDP carrier: packets then cross one per datagram.
    bool on_udp() const { return on_udp_.load(std::memory_order_acquire); }
    // True when the relay's UDP address is a loopback one (no path MTU to respect).
    bool udp_loopback() const { return udp_loopback_.load(std::memory_order_acquire); }
    // This client's TCP source address as the relay saw it in the last Welcome.
    std::optional<boost::asio::ip::udp::endpoint> observed_address() const;
    // The local end of the current TCP connection.
    std::optional<boost::asio::ip::tcp::endpoint> local_endpoint() const;
    // Why the last connection attempt or connection ended; empty before any failure.
    std::string last_error() const;
    RelayClientStats stats() const;
    const std::string& url() const { return config_.url; }

    // Completes once connected (at once if already), or with an error after close().
    // Honours per-operation cancellation.
    boost::asio::awaitable<Status> wait_connected();
    // Completes once every datagram queued before the call has been written to the relay, or the
    // connection that would write it is gone: a close queued here has left the process then.
    boost::asio::awaitable<void> wait_written();

private:
    RelayClient(boost::asio::any_io_executor executor, RelayClientConfig config, RelayUrl url);

    boost::asio::awaitable<void> run();
    template <class WsStream>
    boost::asio::awaitable<Status> authenticate(WsStream& ws, std::span<const std::uint8_t> tls_binding);
    template <class WsStream>
    boost::asio::awaitable<Status> serve(WsStream& ws);
    template <class WsStream>
    boost::asio::awaitable<Status> read_loop(WsStream& ws);
    template <class WsStream>
    boost::asio::awaitable<Status> write_loop(WsStream& ws);
    boost::asio::awaitable<Status> watchdog();
    // Both carriers' writers: the next frame to write, a Pong or Ping first, else a queued datagram
    // (`datagram` true); waits while there is none, and fails once closed or cancelled.
    boost::asio::awaitable<Status> next_frame(std::vector<std::uint8_t>& frame, bool& datagram);
    // A datagram taken by next_frame() has left: counted, its waiters told, its buffer kept for reuse.
    void datagram_left(std::vector<std::uint8_t>& frame);
    boost::asio::awaitable<Status> connect_once();

    // The UDP carrier (relay_client_udp.cpp).
    enum class UdpEnd { NoAnswer, Lost, Forgotten };
    // Strand-only: what the two sides of an auto round know of each other.
    struct RaceState {
        bool answered = false;           // the relay sent a cookie
        bool udp_register_sent = false;  // from here on TCP holds its Auth back
        bool tcp_auth_sent = false;      // from here on UDP sends no Register
        bool udp_failed = false;         // no registration over UDP this round
        bool udp_registered = false;     // UDP won: TCP stops where it is
    };
    boost::asio::awaitable<Status> connect_udp_once(UdpEnd& end);
    boost::asio::awaitable<Status> connect_auto_once(UdpEnd& end, bool& used_udp);
    boost::asio::awaitable<Status> tcp_after_head_start(RaceState& race);
    boost::asio::awaitable<Status> udp_probe(boost::asio::ip::udp::socket& socket, RaceState& race);
    // Cookie and registration, told apart from a racing TCP attempt through `race` when there is
    // one. Closes through `abort_slot`.
    boost::asio::awaitable<Status> udp_register(boost::asio::ip::udp::socket& socket,
                                                std::function<void()>& abort_slot, RaceState* race);
    // In an auto round, before Auth goes out: false when UDP registered instead (or we closed).
    boost::asio::awaitable<bool> tcp_may_authenticate();
    boost::asio::awaitable<Status> udp_serve(boost::asio::ip::udp::socket& socket, UdpEnd& end);
    boost::asio::awaitable<Result<Datagram>> udp_ask(boost::asio::ip::udp::socket& socket,
                                                     const std::vector<std::uint8_t>& request,
                                                     DatagramType want, std::vector<std::uint8_t>& buffer);
    boost::asio::awaitable<Status> udp_read_loop(boost::asio::ip::udp::socket& socket, UdpEnd& end);
    boost::asio::awaitable<Status> udp_write_loop(boost::asio::ip::udp::socket& socket);
    boost::asio::awaitable<Status> udp_watchdog();
    // Under mutex_: the burst as one Send datagram per packet.
    bool queue_udp_packets(const NodeId& dst, std::span<const std::uint8_t> data, std::size_t segment);
    boost::asio::awaitable<std::optional<Error>> wait_connected_on_strand();
    boost::asio::awaitable<void> wait_written_on_strand();

    void set_connected(bool connected);
    void set_last_error(const Error& error);
    void notify_state();
    void drop_queue();
    void push_control(std::vector<std::uint8_t> frame);
    std::vector<std::uint8_t> take_spare();  // under mutex_
    std::chrono::milliseconds next_backoff();

    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    Strand strand_;
    RelayClientConfig config_;
    RelayUrl url_;
    std::unique_ptr<boost::asio::ssl::context> tls_;  // TLS URLs only
    DatagramHandler on_datagram_;
    PeerGoneHandler on_peer_gone_;
    ConnectedHandler on_connected_;

    // Strand-only state.
    boost::asio::steady_timer wake_;         // writer waits here for frames
    boost::asio::steady_timer state_timer_;  // wait_connected() and wait_written() waiters wait here
    unsigned written_waiters_ = 0;
    boost::asio::steady_timer backoff_timer_;
    std::function<void()> abort_current_;   // closes the current socket, if any
    std::function<void()> abort_probe_;     // closes an auto round's UDP socket while it registers
    boost::asio::steady_timer race_timer_;  // an auto round's TCP side waits here
    RaceState* race_ = nullptr;             // the auto round in progress, if any
    std::chrono::steady_clock::time_point last_rx_{};
    std::chrono::steady_clock::time_point last_ping_{};
    std::deque<std::vector<std::uint8_t>> control_;  // Pong and Ping, ahead of datagrams; bounded
    unsigned attempt_ = 0;
    std::minstd_rand rng_;
    bool started_ = false;

    // Shared with send() and the accessors.
    mutable std::mutex mutex_;
    std::deque<std::vector<std::uint8_t>> queue_;
    std::vector<std::vector<std::uint8_t>> spare_;  // sent frames kept for reuse
    std::size_t queued_bytes_ = 0;
    bool tail_bundle_ = false;  // queue_.back() is a bundle frame that may take more packets
    NodeId tail_dst_{};
    bool writer_waiting_ = false;
    std::uint64_t queued_frames_ = 0;  // frames ever put in queue_
    std::optional<boost::asio::ip::udp::endpoint> observed_;
    std::optional<boost::asio::ip::tcp::endpoint> local_;
    std::string last_error_;

    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> left_frames_{0};  // frames ever taken out of queue_: written or dropped
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> connects_{0};
    std::atomic<std::uint64_t> control_queued_{0};
    std::atomic<std::uint64_t> control_dropped_{0};
    std::atomic<bool> connected_{false};
    std::atomic<bool> on_udp_{false};
    std::atomic<bool> udp_loopback_{false};
    std::atomic<std::uint64_t> udp_connects_{0};
    Token udp_token_{};  // under mutex_; set before on_udp_
    std::atomic<bool> closed_{false};
};

}  // namespace orvik::transport::relay
