#pragma once
// Which Initials may start a server handshake, counted by where they came from, and the Retry
// that makes a UDP sender prove its address first. No I/O: the caller passes the time, sends the
// Retry and tells the gate when a handshake is over.
//
// A source is the sender's IP address over UDP (not the port: one host cannot escape the limit by
// using many ports), or the node a relay names for a relayed Initial.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/udp.hpp>

#include "transport/node_id.hpp"

namespace orvik::transport::detail {

class HandshakeGate {
public:
    // Retry tokens only need to outlive one round trip of this process: a random secret per start.
    HandshakeGate();
    explicit HandshakeGate(std::span<const std::uint8_t, 32> secret);
    ~HandshakeGate();
    HandshakeGate(const HandshakeGate&) = delete;
    HandshakeGate& operator=(const HandshakeGate&) = delete;

    // The sender of an Initial: a UDP address, or a node as a relay vouches for it.
    struct Sender {
        boost::asio::ip::udp::endpoint from;  // UDP
        std::optional<NodeId> relayed;        // set for relayed Initials
    };

    enum class Verdict { Admit, Retry, Drop };
    struct Decision {
        Verdict verdict = Verdict::Drop;
        // Admit after a Retry: the client's first destination id, from its token.
        std::optional<ngtcp2_cid> original_dcid;
    };
    // An Initial that belongs to no connection, decoded by ngtcp2_accept.
    Decision check(const ngtcp2_pkt_hd& initial, const Sender& sender, ngtcp2_tstamp now) const;

    // The Retry packet answering `initial` (0 when none could be made): about a tenth of the
    // Initial it answers, so it amplifies nothing.
    std::size_t write_retry(std::span<std::uint8_t> out, const ngtcp2_pkt_hd& initial,
                            const boost::asio::ip::udp::endpoint& from, ngtcp2_tstamp now) const;
    // The token a Retry carries; 0 when none could be made.
    std::size_t make_token(std::span<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> out,
                           const ngtcp2_pkt_hd& initial, const ngtcp2_cid& retry_scid,
                           const boost::asio::ip::udp::endpoint& from, ngtcp2_tstamp now) const;

    // A handshake admitted by check() started; `conn` names it until over().
    void opened(const void* conn, const Sender& sender);
    // The handshake is done, failed or forgotten. Idempotent.
    void over(const void* conn);

    std::size_t pending() const { return source_of_.size(); }
    std::size_t pending_from(const Sender& sender) const;

private:
    static std::string source_key(const Sender& sender);

    std::array<std::uint8_t, 32> secret_{};
    std::unordered_map<const void*, std::string> source_of_;
    std::unordered_map<std::string, std::size_t> count_;
};

}  // namespace orvik::transport::detail
