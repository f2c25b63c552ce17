#pragma once
// What a connection needs from the endpoint that owns it, and nothing more: its setup, the way out
// for its packets, its entries in the connection-id table, its reset tokens, and the moments the
// owner must hear of. EndpointCore implements it, so a QuicConn never sees the rest of the
// endpoint. Every call is made on the owner's strand. A virtual call costs one indirect jump per
// burst of packets, which nothing measures.

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "transport/async_op.hpp"
#include "transport/cid.hpp"
#include "transport/path_route.hpp"
#include "transport/tls_rpk.hpp"
#include "transport/types.hpp"

namespace orvik::transport::relay {
class RelayClient;
}

namespace orvik::transport::detail {

class QuicConn;

class ConnOwner {
public:
    virtual ~ConnOwner() = default;

    // --- setup ---
    virtual const Strand& strand() const = 0;
    virtual const EndpointConfig& config() const = 0;
    virtual const TlsContext& tls() const = 0;
    // Holds the owner while a posted call or a timer of the connection is pending.
    virtual std::shared_ptr<ConnOwner> keep_alive() = 0;

    // --- sending ---
    // One scratch buffer shared by every connection: kMaxGsoBytes + kMaxUdpPayload bytes.
    virtual std::uint8_t* tx_buffer() = 0;
    // False when the socket is full: the bytes are kept and go out once it drains.
    virtual bool send(const Route& route, const std::uint8_t* data, std::size_t len, std::size_t segment) = 0;
    virtual bool tx_blocked() const = 0;
    // Calls conn->write_pass() once the socket drained.
    virtual void wait_tx(std::shared_ptr<QuicConn> conn) = 0;

    // --- connection ids ---
    virtual void add_cid(const CidKey& cid, const std::shared_ptr<QuicConn>& conn) = 0;
    virtual void remove_cid(const CidKey& cid) = 0;
    virtual void reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const = 0;

    // --- lifecycle ---
    // The handshake is done, or the connection ended (handshake failure included).
    virtual void on_established(QuicConn& conn) = 0;
    virtual void on_ended(QuicConn& conn) = 0;
    // Forgets the connection: its ids leave the table and its ngtcp2 state is freed.
    virtual void retire(QuicConn& conn) = 0;
    // The relays its packets may leave through: a close is out once they have written it.
    virtual std::vector<std::shared_ptr<relay::RelayClient>> relay_clients() const { return {}; }
};

}  // namespace orvik::transport::detail
