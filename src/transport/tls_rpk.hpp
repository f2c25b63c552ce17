#pragma once
// TLS 1.3 for QUIC with raw Ed25519 public keys (RFC 7250) on both sides.
//
// Each endpoint presents its node key as its only credential; each side checks the other's key
// itself (the client against the dialled node id, the server just records it).

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "transport/identity.hpp"
#include "transport/node_id.hpp"

namespace orvik::transport::detail {

// What a TLS session's pointer leads to. The session pointer is an ngtcp2_crypto_conn_ref whose
// user_data is one of these.
class TlsPeer {
public:
    virtual ~TlsPeer() = default;
    virtual ngtcp2_conn* tls_ngtcp2_conn() = 0;
    // The peer's Ed25519 key, during the handshake; false refuses the handshake.
    virtual bool tls_accept_peer_key(const NodeId& key) = 0;
    // The peer offered no usable key; why says what was wrong.
    virtual void tls_peer_key_unusable(std::string why) = 0;
};

class TlsContext {
public:
    static Result<std::unique_ptr<TlsContext>> create(const Identity& identity);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // A session for one QUIC connection. `ref` must outlive it and point at a TlsPeer.
    // The client offers `alpns` (one); the server accepts any of them and requires a client key.
    Result<gnutls_session_t> new_session(bool server, ngtcp2_crypto_conn_ref* ref,
                                         const std::vector<std::string>& alpns) const;

private:
    TlsContext() = default;
    gnutls_certificate_credentials_t cred_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
};

// The ALPN both sides agreed on, or "" before the handshake got that far.
std::string negotiated_alpn(gnutls_session_t session);

// TLS alert numbers we name in errors.
inline constexpr unsigned kAlertBadCertificate = 42;
inline constexpr unsigned kAlertNoApplicationProtocol = 120;

}  // namespace orvik::transport::detail
