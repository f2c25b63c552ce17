/*
 * Sets up GnuTLS so that both ends of a QUIC connection identify themselves by raw Ed25519 node
 * keys. TlsContext::create loads the identity and the priority string once, and new_session makes
 * sessions that use both, so the context must outlive them. During the handshake GnuTLS calls
 * verify_peer, which finds the connection through the session pointer, extracts the peer's key and
 * leaves the decision to tls_accept_peer_key.
 */
#include "transport/tls_rpk.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <cstring>

namespace orvik::transport::detail {
namespace {

// TLS 1.3 only, AEADs ngtcp2 supports, Ed25519 signatures, raw public keys both ways. Middlebox
// compatibility mode is meaningless (and forbidden) inside QUIC.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CTYPE-ALL:+CTYPE-SRV-RAWPK:+CTYPE-CLI-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

Error gnutls_error(const std::string& what, int rv) {
    return Error(what + ": " + gnutls_strerror(rv));
}

// Borrows the bytes, which must outlive the datum. The const_cast is there because gnutls_datum_t
// has no const form.
gnutls_datum_t datum(const void* data, std::size_t size) {
    return gnutls_datum_t{static_cast<unsigned char*>(const_cast<void*>(data)), static_cast<unsigned>(size)};
}

// Owns a buffer that GnuTLS allocated and frees it on every exit path, wiping it first when
// `secret` is set. A copy would free the same buffer twice.
struct FreeDatum {
    gnutls_datum_t d{};
    bool secret = false;
    ~FreeDatum() {
        if (d.data == nullptr) return;
        if (secret) sodium_memzero(d.data, d.size);
        gnutls_free(d.data);
    }
};

int verify_peer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    if (ref == nullptr || ref->user_data == nullptr) return GNUTLS_E_CERTIFICATE_ERROR;
    // user_data is a void*, so it must have been stored as a TlsPeer*; a pointer to a derived
    // class with several bases could be off.
    auto* peer = static_cast<TlsPeer*>(ref->user_data);

    // Checked before the key is read, since another certificate type would put different content
    // in the same list.
    if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
        peer->tls_peer_key_unusable("peer presented no raw public key");
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    if (certs == nullptr || count < 1) {
        peer->tls_peer_key_unusable("peer presented no key");
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    gnutls_pubkey_t pub = nullptr;
    if (gnutls_pubkey_init(&pub) < 0) return GNUTLS_E_CERTIFICATE_ERROR;
    NodeId key{};
    bool usable = false;
    if (gnutls_pubkey_import(pub, &certs[0], GNUTLS_X509_FMT_DER) >= 0) {
        gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
        FreeDatum x, y;
        // For Ed25519, x holds the whole 32-byte key and y stays null. The curve and size tests
        // must pass before the copy into `key`.
        if (gnutls_pubkey_export_ecc_raw2(pub, &curve, &x.d, &y.d, 0) >= 0 &&
            curve == GNUTLS_ECC_CURVE_ED25519 && x.d.size == key.size()) {
            std::memcpy(key.data(), x.d.data, key.size());
            usable = true;
        }
    }
    gnutls_pubkey_deinit(pub);
    if (!usable) {
        peer->tls_peer_key_unusable("peer key is not an Ed25519 key");
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    // Returning 0 lets the handshake go on; any other value ends it.
    return peer->tls_accept_peer_key(key) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

}  // namespace

Result<std::unique_ptr<TlsContext>> TlsContext::create(const Identity& identity) {
    // Owned from the start, so an early return below also releases the credentials.
    std::unique_ptr<TlsContext> ctx(new TlsContext());
    int rv = gnutls_certificate_allocate_credentials(&ctx->cred_);
    if (rv < 0) return gnutls_error("cannot allocate TLS credentials", rv);

    // The node key as DER SubjectPublicKeyInfo and PKCS#8, the forms gnutls takes raw keys in.
    const NodeId& pk = identity.node_id();
    const auto seed = identity.seed();
    const gnutls_datum_t x = datum(pk.data(), pk.size());
    const gnutls_datum_t k = datum(seed.data(), seed.size());
    // key_der will hold the private key and is wiped on release; spki_der is public.
    FreeDatum key_der{{}, true}, spki_der;
    {
        gnutls_x509_privkey_t xkey = nullptr;
        if ((rv = gnutls_x509_privkey_init(&xkey)) < 0) return gnutls_error("cannot create TLS key", rv);
        // The seed is the private half and x the public one; there is no y on this curve. The
        // export runs only after a good import, and the handle is released before rv is tested, so
        // a failure does not leak it.
        rv = gnutls_x509_privkey_import_ecc_raw(xkey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
        if (rv >= 0) rv = gnutls_x509_privkey_export2(xkey, GNUTLS_X509_FMT_DER, &key_der.d);
        gnutls_x509_privkey_deinit(xkey);
        if (rv < 0) return gnutls_error("cannot load the node key into TLS", rv);
    }
    {
        gnutls_pubkey_t pub = nullptr;
        if ((rv = gnutls_pubkey_init(&pub)) < 0) return gnutls_error("cannot create TLS public key", rv);
        rv = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr);
        if (rv >= 0) rv = gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &spki_der.d);
        gnutls_pubkey_deinit(pub);
        if (rv < 0) return gnutls_error("cannot encode the node public key", rv);
    }
    rv = gnutls_certificate_set_rawpk_key_mem(ctx->cred_, &spki_der.d, &key_der.d, GNUTLS_X509_FMT_DER,
                                              nullptr, 0, nullptr, 0, 0);
    if (rv < 0) return gnutls_error("cannot set the TLS raw public key", rv);
    gnutls_certificate_set_verify_function(ctx->cred_, verify_peer);

    const char* err_pos = nullptr;
    rv = gnutls_priority_init(&ctx->priority_, kPriority, &err_pos);
    // err_pos points into kPriority at the part GnuTLS did not accept.
    if (rv < 0) return gnutls_error(std::string("bad TLS priority near ") + (err_pos ? err_pos : "?"), rv);
    return ctx;
}

TlsContext::~TlsContext() {
    if (priority_ != nullptr) gnutls_priority_deinit(priority_);
    if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

// The caller owns the returned session and must release it with gnutls_deinit. Only the pointer
// `ref` is stored, so its target has to stay valid as long as the session is used.
Result<gnutls_session_t> TlsContext::new_session(bool server, ngtcp2_crypto_conn_ref* ref,
                                                 const std::vector<std::string>& alpns) const {
    gnutls_session_t session = nullptr;
    // GNUTLS_ENABLE_RAWPK is needed for the raw key types in kPriority to take effect. QUIC does
    // not use the TLS EndOfEarlyData message, hence the flag that leaves it out.
    const unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA |
                           GNUTLS_NO_TICKETS | GNUTLS_ENABLE_RAWPK;
    int rv = gnutls_init(&session, flags);
    if (rv < 0) return gnutls_error("cannot create TLS session", rv);
    // Every failure after gnutls_init has to leave through this, or the session leaks.
    auto fail = [&](const std::string& what, int code) -> Result<gnutls_session_t> {
        gnutls_deinit(session);
        return gnutls_error(what, code);
    };
    if ((rv = gnutls_priority_set(session, priority_)) < 0) return fail("cannot set TLS priority", rv);
    rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                : ngtcp2_crypto_gnutls_configure_client_session(session);
    // The ngtcp2 helpers return no GnuTLS error code, so a general one stands in for it.
    if (rv != 0) return fail("cannot prepare TLS session for QUIC", GNUTLS_E_INTERNAL_ERROR);
    // verify_peer reads this pointer back, so it must be set before the handshake starts.
    gnutls_session_set_ptr(session, ref);
    if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred_)) < 0)
        return fail("cannot set TLS credentials", rv);
    // A client sends its key only when asked, and REQUIRE makes the handshake fail if it sends
    // none.
    if (server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);

    std::vector<gnutls_datum_t> protos;
    protos.reserve(alpns.size());
    for (const auto& a : alpns) protos.push_back(datum(a.data(), a.size()));
    if (!protos.empty()) {
        // MANDATORY aborts the handshake when the two sides share no protocol. With an empty list
        // ALPN is not set up at all.
        rv = gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()),
                                       GNUTLS_ALPN_MANDATORY);
        if (rv < 0) return fail("cannot set ALPN", rv);
    }
    return session;
}

std::string negotiated_alpn(gnutls_session_t session) {
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(session, &proto) < 0 || proto.data == nullptr) return {};
    // Copied because the datum points into memory the session owns.
    return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

}  // namespace orvik::transport::detail
