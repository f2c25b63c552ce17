/*
 * Makes the opening QUIC packet of a client handshake without opening a socket. The constructor
 * prepares one TLS context and a fixed address pair, which later next() calls share. Each next()
 * builds a new ngtcp2 client and TLS session, lets them write a single packet and destroys both on
 * return, so the handshake can't go further. relay_bundle_of() then frames such a packet for the
 * relay path.
 */
#include "half_open.hpp"

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "transport/tls_rpk.hpp"

namespace orvik::transport::test {

namespace {

ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// One attempt: the ngtcp2 client and its TLS session, dropped right after the first packet.
struct Attempt final : detail::TlsPeer {
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};

    // user_data passes through void*, so it is stored as the same TlsPeer* that the callback casts
    // back to. It holds this object's address, so an Attempt has to stay where it was built.
    Attempt() {
        ref.get_conn = [](ngtcp2_crypto_conn_ref* r) {
            return static_cast<detail::TlsPeer*>(r->user_data)->tls_ngtcp2_conn();
        };
        ref.user_data = static_cast<detail::TlsPeer*>(this);
    }
    // The connection goes first because it holds the session as its native handle. Either pointer
    // may still be null when next() returned early.
    ~Attempt() override {
        if (conn != nullptr) ngtcp2_conn_del(conn);
        if (tls != nullptr) gnutls_deinit(tls);
    }
    ngtcp2_conn* tls_ngtcp2_conn() override { return conn; }
    bool tls_accept_peer_key(const NodeId&) override { return false; }
    void tls_peer_key_unusable(std::string) override {}
};

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    randombytes_buf(dest, len);
}

int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
    cid->datalen = cidlen;
    randombytes_buf(cid->data, cidlen);
    randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

}  // namespace

struct HalfOpenInitials::Impl {
    std::unique_ptr<detail::TlsContext> tls;
    sockaddr_in6 local{}, remote{};
};

HalfOpenInitials::HalfOpenInitials(const Identity& identity) : impl_(std::make_unique<Impl>()) {
    // A failed create leaves tls null, and next() then returns an empty vector.
    if (auto ctx = detail::TlsContext::create(identity)) impl_->tls = std::move(*ctx);
    impl_->local.sin6_family = impl_->remote.sin6_family = AF_INET6;
    impl_->local.sin6_port = htons(1);
    impl_->remote.sin6_port = htons(2);
}

HalfOpenInitials::~HalfOpenInitials() = default;

std::vector<std::uint8_t> HalfOpenInitials::next(const std::string& alpn) {
    if (!impl_->tls) return {};
    // ngtcp2 expects its mandatory callbacks when a client is created, including those for
    // receiving, though only one packet is written here.
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = new_cid_cb;

    ngtcp2_cid dcid{}, scid{};
    // QUIC wants at least 8 bytes in a client's first destination id and allows at most 20, so 16
    // fits.
    dcid.datalen = scid.datalen = 16;
    randombytes_buf(dcid.data, dcid.datalen);
    randombytes_buf(scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 16;
    params.initial_max_data = 1 << 20;
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&impl_->local);
    path.local.addrlen = sizeof(impl_->local);
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&impl_->remote);
    path.remote.addrlen = sizeof(impl_->remote);

    Attempt a;
    if (ngtcp2_conn_client_new(&a.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                               nullptr, static_cast<detail::TlsPeer*>(&a)) != 0)
        return {};
    auto session = impl_->tls->new_session(false, &a.ref, {alpn});
    if (!session) return {};
    a.tls = *session;
    // This has to come before the write: the client_initial callback reaches TLS through this
    // handle to produce the ClientHello.
    ngtcp2_conn_set_tls_native_handle(a.conn, a.tls);
    std::vector<std::uint8_t> out(1500);
    const ngtcp2_ssize n = ngtcp2_conn_write_pkt(a.conn, nullptr, nullptr, out.data(), out.size(), now_ts());
    // Zero means nothing was written and a negative value is an error; both become an empty
    // result.
    if (n <= 0) return {};
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::vector<std::uint8_t> relay_bundle_of(const std::vector<std::uint8_t>& packet) {
    // The length is big-endian: a 1200-byte packet (0x04B0) gives 01 04 B0 and 1203 bytes in all.
    std::vector<std::uint8_t> out(3 + packet.size());
    out[0] = 0x01;
    out[1] = static_cast<std::uint8_t>(packet.size() >> 8);
    out[2] = static_cast<std::uint8_t>(packet.size() & 0xff);
    std::copy(packet.begin(), packet.end(), out.begin() + 3);
    return out;
}

}  // namespace orvik::transport::test
