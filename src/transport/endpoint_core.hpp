#pragma once
// The endpoint's engine: sockets, connection-id routing, dialing, accepting, stateless resets.
// Runs on one strand; QuicConn calls back into it from there.

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "transport/async_op.hpp"
#include "transport/cid.hpp"
#include "transport/endpoint.hpp"
#include "transport/path_route.hpp"
#include "transport/quic_conn.hpp"
#include "transport/tls_rpk.hpp"
#include "transport/udp_batch.hpp"

namespace orvik::transport::detail {

struct NodeIdHash {
    std::size_t operator()(const NodeId& id) const {
        std::size_t h = 0;
        std::memcpy(&h, id.data(), sizeof h);  // keys are public keys: uniformly spread already
        return h;
    }
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
public:
    static Result<std::shared_ptr<EndpointCore>> create(asio::any_io_executor executor,
                                                        EndpointConfig config);
    ~EndpointCore();
    EndpointCore(const EndpointCore&) = delete;
    EndpointCore& operator=(const EndpointCore&) = delete;

    const EndpointConfig& config() const { return config_; }
    const Strand& strand() const { return strand_; }
    const TlsContext& tls() const { return *tls_; }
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

    // --- for QuicConn, on the strand ---
    std::uint8_t* tx_buffer() { return tx_buffer_.get(); }
    std::size_t tx_buffer_size() const { return kMaxGsoBytes + kMaxUdpPayload; }
    // False when the socket is full: the bytes are kept and go out once it drains.
    bool send(const Route& route, const std::uint8_t* data, std::size_t len, std::size_t segment);
    bool tx_blocked() const { return tx_blocked_; }
    void wait_tx(std::shared_ptr<QuicConn> conn);
    void add_cid(const CidKey& cid, const std::shared_ptr<QuicConn>& conn);
    void remove_cid(const CidKey& cid);
    void reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const;
    // A connection finished its handshake, or ended (handshake failure included).
    void on_established(QuicConn& conn);
    void on_ended(QuicConn& conn);
    // Forgets a connection: its ids leave the table and ngtcp2 state is freed.
    void retire(QuicConn& conn);

private:
    EndpointCore(asio::any_io_executor executor, EndpointConfig config);

    struct ConnectOp {
        NodeId node{};
        std::string alpn;
        PendingOp<Result<Connection>> op;
        std::shared_ptr<QuicConn> attempt;
        std::size_t next_addr = 0;
    };

    void start_receive(std::size_t index);
    void on_readable(std::size_t index);
    void on_datagram(std::size_t index, const std::uint8_t* data, std::size_t len,
                     const asio::ip::udp::endpoint& from, ngtcp2_tstamp ts);
    void accept_initial(std::size_t index, const std::uint8_t* data, std::size_t len,
                        const asio::ip::udp::endpoint& from, ngtcp2_tstamp ts);
    void send_stateless_reset(std::size_t index, const std::uint8_t* dcid, std::size_t dcidlen,
                              std::size_t pktlen, const asio::ip::udp::endpoint& to);
    void send_version_negotiation(std::size_t index, const ngtcp2_version_cid& vc,
                                  const asio::ip::udp::endpoint& to);
    void flush_touched();
    void on_writable();
    void try_dial(std::uint64_t op_id);
    void fail_connect(std::uint64_t op_id, Error error);
    void cancel_connect(std::uint64_t op_id);
    std::optional<Route> pick_route(ConnectOp& op);
    Connection make_connection(const std::shared_ptr<QuicConn>& conn);

    asio::any_io_executor executor_;
    Strand strand_;
    EndpointConfig config_;
    std::unique_ptr<TlsContext> tls_;
    std::array<std::uint8_t, 32> reset_secret_{};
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
    std::size_t handshaking_servers_ = 0;

    std::unordered_map<NodeId, NodeAddr, NodeIdHash> address_book_;
    std::map<std::uint64_t, ConnectOp> connects_;
    std::uint64_t next_connect_id_ = 0;

    std::deque<std::shared_ptr<QuicConn>> accept_queue_;
    WaiterList<Result<Connection>> accept_waiters_;

    // Stateless-reset token bucket.
    double reset_tokens_ = kResetBurst;
    ngtcp2_tstamp reset_refill_at_ = 0;
};

}  // namespace orvik::transport::detail
