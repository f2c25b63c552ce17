#pragma once
// The endpoint's engine: sockets, connection-id routing, accepting, and the I/O of dialing
// (Dialer), paths (PathManager) and stateless resets (StatelessReset), which decide.
// Runs on one strand; each QuicConn calls back into it from there, through ConnOwner.

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "transport/async_op.hpp"
#include "transport/cid.hpp"
#include "transport/conn_owner.hpp"
#include "transport/connection.hpp"
#include "transport/dialer.hpp"
#include "transport/handshake_gate.hpp"
#include "transport/path_manager.hpp"
#include "transport/path_messages.hpp"
#include "transport/path_route.hpp"
#include "transport/quic_conn.hpp"
#include "transport/relay_inbox.hpp"
#include "transport/stateless_reset.hpp"
#include "transport/tls_rpk.hpp"
#include "transport/udp_socket.hpp"

namespace orvik::transport::relay {
class RelayClient;
}

namespace orvik::transport::detail {

// Relay payloads: a path message (kPathMagic) or a bundle of QUIC packets (relay/relay_bundle.hpp).
class EndpointCore final : public ConnOwner, public std::enable_shared_from_this<EndpointCore> {
public:
    static Result<std::shared_ptr<EndpointCore>> create(asio::any_io_executor executor,
                                                        EndpointConfig config);
    ~EndpointCore() override;
    EndpointCore(const EndpointCore&) = delete;
    EndpointCore& operator=(const EndpointCore&) = delete;

    const EndpointConfig& config() const override { return config_; }
    const Strand& strand() const override { return strand_; }
    const TlsContext& tls() const override { return *tls_; }
    const NodeId& node_id() const { return config_.identity.node_id(); }
    const std::vector<asio::ip::udp::endpoint>& local_endpoints() const { return local_endpoints_; }

    // --- public operations, on the strand ---
    using ConnHandler = PendingOp<Result<Connection>>::Handler;
    void start_connect(NodeAddr addr, std::string alpn, ConnHandler handler,
                       std::shared_ptr<CancelHook> hook);
    void start_accept(ConnHandler handler, std::shared_ptr<CancelHook> hook);
    void add_node_addr(const NodeAddr& addr);
    void close_all();
    EndpointStats stats() const;
    // Called while the io_context is destroyed (see TransportService in the .cpp).
    void shutdown_now();

    // --- ConnOwner: for QuicConn, on the strand ---
    std::shared_ptr<ConnOwner> keep_alive() override { return shared_from_this(); }
    std::uint8_t* tx_buffer() override { return tx_buffer_.get(); }
    std::size_t tx_buffer_size() const { return kMaxGsoBytes + kMaxUdpPayload; }
    bool send(const Route& route, const std::uint8_t* data, std::size_t len, std::size_t segment) override;
    bool tx_blocked() const override { return tx_blocked_; }
    void wait_tx(std::shared_ptr<QuicConn> conn) override;
    void add_cid(const CidKey& cid, const std::shared_ptr<QuicConn>& conn) override;
    void remove_cid(const CidKey& cid) override;
    void reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const override;
    void on_established(QuicConn& conn) override;
    void on_ended(QuicConn& conn) override;
    void retire(QuicConn& conn) override;
    std::vector<std::shared_ptr<relay::RelayClient>> relay_clients() const override;

private:
    EndpointCore(asio::any_io_executor executor, EndpointConfig config);

    struct ConnectOp {
        DialPlan plan;
        PendingOp<Result<Connection>> op;
        std::shared_ptr<QuicConn> attempt;
        std::chrono::steady_clock::time_point attempt_started{};
        std::unique_ptr<asio::steady_timer> give_up_timer;  // armed while refused with nothing left
    };

    // Where a packet came from: one of our sockets, or a relay on behalf of a node.
    struct Source {
        std::size_t socket = 0;
        asio::ip::udp::endpoint from;
        const std::string* relay_url = nullptr;  // set for relayed packets
        NodeId node{};                           // relayed: the sender as the relay vouches
    };

    void start_receive(std::size_t index);
    void on_packet(const Source& src, const std::uint8_t* data, std::size_t len, ngtcp2_tstamp ts);
    void reply(const Source& src, const std::uint8_t* data, std::size_t len);

    // Relays and paths.
    relay::RelayClient* relay(const std::string& url);
    void start_relays(const std::vector<std::string>& urls);
    void on_relay_frame(const std::string& url, const NodeId& src, std::span<const std::uint8_t> payload);
    void on_relay_connected(const std::string& url);
    void drain_relay_inbox();
    void relay_send(const std::string& url, const NodeId& to, const std::uint8_t* data, std::size_t len,
                    std::size_t segment);
    void on_path_message(const Source& src, std::span<const std::uint8_t> data);
    void send_ping(const NodeId& node, const PeerPath::Ping& ping);
    void send_offer(const NodeId& node);
    void do_path_work(const PathManager::Work& work);
    std::vector<asio::ip::udp::endpoint> our_candidates() const;
    std::optional<std::size_t> socket_for(const asio::ip::udp::endpoint& addr) const;
    std::string relay_for(const NodeId& node) const;
    std::optional<Route> managed_route(const NodeId& node) const;
    // A route through the relay at `url`, shaped by the carrier it is reached by now.
    Route relay_route(const std::string& url, const NodeId& node) const;
    void apply_path(const NodeId& node);
    std::unordered_set<NodeId, NodeIdHash> peers_in_use() const;
    // A connection with the node that is not closing, or a connect to it in progress.
    bool peer_in_use(const NodeId& node) const;
    // Sends one packet on every established connection with the node (see the .cpp).
    void probe_connections(const NodeId& node);
    // Starts over every connect attempt to the node that has heard nothing for a while (see the .cpp).
    void redial_unheard(const NodeId& node);
    void arm_path_timer();
    void path_tick();
    void on_readable(std::size_t index);
    void accept_initial(const Source& src, const std::uint8_t* data, std::size_t len, ngtcp2_tstamp ts);
    static HandshakeGate::Sender gate_sender(const Source& src);
    void send_stateless_reset(const Source& src, const std::uint8_t* dcid, std::size_t dcidlen,
                              std::size_t pktlen);
    void send_version_negotiation(const Source& src, const ngtcp2_version_cid& vc);
    void flush_touched();
    void on_writable();
    // Sends what waits for the socket, blocking up to `limit`; what is left then is dropped.
    void flush_pending_now(std::chrono::milliseconds limit);
    void try_dial(std::uint64_t op_id);
    // Dials again the connects that wait for a route and whose node `wanted` names.
    void wake_connects(const std::function<bool(const NodeId&)>& wanted);
    void wake_connects(const NodeId& node) {
        wake_connects([&node](const NodeId& n) { return n == node; });
    }
    void fail_connect(std::uint64_t op_id, Error error);
    void cancel_connect(std::uint64_t op_id);
    std::optional<Route> pick_route(ConnectOp& op);
    Connection make_connection(const std::shared_ptr<QuicConn>& conn);

    asio::any_io_executor executor_;
    Strand strand_;
    EndpointConfig config_;
    std::unique_ptr<TlsContext> tls_;
    std::unique_ptr<StatelessReset> reset_;
    std::vector<std::unique_ptr<UdpSocket>> sockets_;
    std::vector<asio::ip::udp::endpoint> local_endpoints_;
    std::unique_ptr<std::uint8_t[]> tx_buffer_;
    bool closed_ = false;

    // Packets the kernel would not take yet, in order.
    struct PendingBatch {
        Route route;
        std::size_t offset, len, segment;
    };
    std::vector<std::uint8_t> pending_bytes_;
    std::vector<PendingBatch> pending_batches_;
    bool tx_blocked_ = false;
    std::vector<std::shared_ptr<QuicConn>> tx_waiters_;

    std::unordered_map<CidKey, std::shared_ptr<QuicConn>, CidHash> by_cid_;
    std::unordered_map<QuicConn*, std::shared_ptr<QuicConn>> conns_;
    std::vector<std::shared_ptr<QuicConn>> touched_;
    HandshakeGate gate_;  // server handshakes in progress, by where they came from

    Dialer dialer_;
    std::map<std::uint64_t, ConnectOp> connects_;
    std::uint64_t next_connect_id_ = 0;

    std::deque<std::shared_ptr<QuicConn>> accept_queue_;
    WaiterList<Result<Connection>> accept_waiters_;

    std::unique_ptr<PathCrypto> path_crypto_;
    std::uint64_t instance_ = 0;  // random per start; pongs carry it
    PathManager paths_;           // peers reachable through a relay
    std::map<std::string, std::shared_ptr<relay::RelayClient>> relays_;
    std::shared_ptr<RelayInbox> relay_inbox_ = std::make_shared<RelayInbox>();
    std::vector<RelayInbox::Frame> relay_batch_;
    asio::steady_timer path_timer_;
    bool path_timer_armed_ = false;
};

}  // namespace orvik::transport::detail
