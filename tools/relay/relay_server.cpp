/*
 * Accepts TCP connections, serves health and metrics over HTTP, and turns WebSocket upgrades into
 * authenticated links that pass datagrams between nodes by id. handle_connection() leads to
 * serve_http() and then serve_relay(), which registers the peer in peers_ and runs a read, a write
 * and a ping loop side by side. The read loop hands datagrams to forward(), which queues them on
 * the destination for its own writer. Peers, queues and counters are shared without locks, so
 * everything has to run on the io_context's one thread, and state may change across each co_await.
 */
#include "relay_server.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <variant>
#include <vector>

#include <openssl/ssl.h>
#include <sodium.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/metrics_text.hpp"
#include "common/path_text.hpp"
#include "common/version.hpp"
#include "relay_peer.hpp"
#include "transport/relay/relay_bundle.hpp"

namespace orvik::relay_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;
using namespace transport::relay;

// GCC 12 miscompiles two coroutine forms, so neither appears here: a co_await inside a condition
// (it resumes a dead frame) and a lambda or brace-initialised temporary inside a co_await expression
// (it is destroyed twice).
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// A request whose header exceeds 8192 bytes makes the read fail, and the connection then ends
// without a response.
constexpr std::size_t kHeaderLimit = 8 * 1024;
// A PeerGone for the same destination goes out at most this often per connection.
constexpr std::chrono::seconds kPeerGoneInterval{1};
// How long a WebSocket close handshake may take before the socket is just closed.
constexpr std::chrono::seconds kCloseTimeout{2};
// Connections over the limit that may be answered "relay full" at once; beyond that they are closed
// without a word, so a flood of them costs no more than the limit allows.
constexpr std::size_t kRefusalSlots = 32;
// Written datagram frames kept for the next forward: no allocation per frame on a busy path, and at
// most this many times kMaxFrame held when traffic stops.
constexpr std::size_t kSpareFrames = 64;
// Pause after a failed accept (e.g. out of descriptors) so the loop does not spin.
constexpr std::chrono::milliseconds kAcceptRetry{100};

// A view, not a copy: it is valid only until the buffer is next changed. A flat_buffer keeps its
// bytes in one piece, so a single span covers them.
std::span<const std::uint8_t> bytes_of(const beast::flat_buffer& buffer) {
    return {static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size()};
}

bool cancelled(const asio::cancellation_state& cs) {
    return cs.cancelled() != asio::cancellation_type::none;
}

template <class Stream>
constexpr bool is_tls = !std::is_same_v<Stream, beast::tcp_stream>;

}  // namespace

// Does the steps that can fail, so that start() only has to spawn coroutines. An early return
// destroys the half-built server and closes what it had opened.
Result<std::unique_ptr<RelayServer>> RelayServer::create(asio::io_context& io, RelayServerConfig config) {
    // True if just one of the two is given. A certificate without its key could not serve TLS, and
    // ignoring the lone option would leave the relay speaking plain TCP.
    if (config.tls_cert.has_value() != config.tls_key.has_value()) {
        return Error("--tls-cert and --tls-key go together");
    }
    // Has to come before the server is built, because a default-constructed NodeIdHash draws its
    // key from libsodium. A return of 1 only means that it was initialised already.
    if (sodium_init() < 0) return Error("libsodium failed to initialise");
    std::unique_ptr<RelayServer> server(new RelayServer(io, std::move(config)));
    auto& cfg = server->config_;
    boost::system::error_code ec;
    if (cfg.tls_cert) {
        auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
        ctx->use_certificate_chain_file(path_to_utf8(*cfg.tls_cert), ec);
        if (ec) return Error("cannot load certificate " + path_to_utf8(*cfg.tls_cert), Error(ec.message()));
        ctx->use_private_key_file(path_to_utf8(*cfg.tls_key), asio::ssl::context::pem, ec);
        if (ec) return Error("cannot load key " + path_to_utf8(*cfg.tls_key), Error(ec.message()));
        server->tls_ = std::move(ctx);
    }
    auto& acceptor = server->acceptor_;
    const auto where = endpoint_text(cfg.listen.address(), cfg.listen.port());
    if (acceptor.open(cfg.listen.protocol(), ec); ec)
        return Error("cannot listen on " + where, Error(ec.message()));
    // Lets a restarted relay bind again while connections of the previous run are still in
    // TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (acceptor.bind(cfg.listen, ec); ec) return Error("cannot listen on " + where, Error(ec.message()));
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
        return Error("cannot listen on " + where, Error(ec.message()));
    }
    // Comes after the TCP bind because the UDP carrier uses the same port number, which for port 0
    // is known only once the kernel has picked it.
    if (cfg.udp) {
        if (auto st = server->open_udp(); !st) return std::move(st).error();
    }
    return server;
}

RelayServer::RelayServer(asio::io_context& io, RelayServerConfig config)
    : io_(io), config_(std::move(config)), acceptor_(io) {}

RelayServer::~RelayServer() = default;

// If the acceptor is not open, the error is swallowed and the result is a default endpoint with
// port 0.
tcp::endpoint RelayServer::local_endpoint() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec);
}

void RelayServer::start() {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    start_udp();
}

// Sets the flag first, so that accept_loop() ends when the closed acceptor wakes it. abort() only
// shuts the socket down and cancels a timer; the coroutines resume later and remove their own
// entries, so live_ does not change during this loop.
void RelayServer::stop() {
    stopping_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& [serial, weak] : live_) {
        // live_ does not own the peers, so one whose coroutine has already let go of it is
        // skipped.
        if (auto peer = weak.lock()) peer->abort();
    }
    stop_udp();
}

std::string RelayServer::metrics_text() const {
    MetricsText out;
    out.gauge("orvik_relay_connections", "Open TCP connections in any phase.", metrics_.connections);
    out.gauge("orvik_relay_authenticated", "Nodes registered after a verified Auth frame.",
              metrics_.authenticated);
    out.counter("orvik_relay_accepted_total", "TCP connections accepted.", metrics_.accepted_total);
    out.counter("orvik_relay_connections_refused_total", "Relay upgrades refused over the connection limit.",
                metrics_.connections_refused_total);
    out.counter("orvik_relay_auth_failures_total", "Connections whose Auth frame failed verification.",
                metrics_.auth_failures_total);
    out.counter("orvik_relay_clients_dropped_total",
                "Connections dropped for a protocol error, an oversize frame or idleness.",
                metrics_.clients_dropped_total);
    out.counter("orvik_relay_frames_forwarded_total", "Datagrams forwarded to their destination.",
                metrics_.frames_forwarded_total);
    out.counter("orvik_relay_forwarded_bytes_total", "Payload bytes forwarded.",
                metrics_.bytes_forwarded_total);
    const char* dropped_help = "Datagrams not forwarded, by reason.";
    out.counter("orvik_relay_frames_dropped_total", dropped_help, metrics_.frames_dropped_total,
                {{"reason", "queue_full"}});
    out.counter("orvik_relay_frames_dropped_total", dropped_help, metrics_.frames_unroutable_total,
                {{"reason", "unroutable"}});
    out.gauge("orvik_relay_queued_bytes", "Datagram bytes queued for all connections now.",
              metrics_.queued_bytes);
    const char* registrations_help = "Nodes registered now, by carrier.";
    // metrics_.authenticated covers both carriers, so the TCP share is what remains without the
    // UDP registrations. This holds only while each entry in udp_peers_ is also counted there.
    out.gauge("orvik_relay_registrations", registrations_help, metrics_.authenticated - udp_peers_.size(),
              {{"carrier", "tcp"}});
    out.gauge("orvik_relay_registrations", registrations_help, udp_peers_.size(), {{"carrier", "udp"}});
    const char* received_help = "Datagrams received from nodes, by carrier (a TCP frame counts once).";
    out.counter("orvik_relay_carrier_received_total", received_help, metrics_.tcp_received_total,
                {{"carrier", "tcp"}});
    out.counter("orvik_relay_carrier_received_total", received_help, metrics_.udp_received_total,
                {{"carrier", "udp"}});
    const char* sent_help = "Datagrams sent to nodes, by carrier (a TCP frame counts once).";
    out.counter("orvik_relay_carrier_sent_total", sent_help, metrics_.tcp_sent_total, {{"carrier", "tcp"}});
    out.counter("orvik_relay_carrier_sent_total", sent_help, metrics_.udp_sent_total, {{"carrier", "udp"}});
    out.counter("orvik_relay_udp_cookies_sent_total", "Cookies sent in answer to a UDP Hello.",
                metrics_.udp_cookies_sent_total);
    out.counter("orvik_relay_udp_registrations_expired_total", "UDP registrations silent for the idle time.",
                metrics_.udp_expired_total);
    const char* udp_dropped_help = "UDP datagrams from nodes not acted on, by reason.";
    out.counter("orvik_relay_udp_dropped_total", udp_dropped_help, metrics_.udp_malformed_total,
                {{"reason", "malformed"}});
    out.counter("orvik_relay_udp_dropped_total", udp_dropped_help, metrics_.udp_unproven_total,
                {{"reason", "unproven"}});
    out.counter("orvik_relay_udp_dropped_total", udp_dropped_help, metrics_.udp_unknown_total,
                {{"reason", "unknown"}});
    out.counter("orvik_relay_udp_dropped_total", udp_dropped_help, metrics_.udp_over_budget_total,
                {{"reason", "over_budget"}});
    out.gauge("orvik_relay_build_info", "The running version.", 1,
              {{"version", kVersion}, {"tls", tls_ ? "yes" : "no"}, {"udp", udp_socket_ ? "yes" : "no"}});
    return out.text();
}

// The node id appears only once the peer has authenticated; before that the remote address alone
// identifies the connection.
void RelayServer::log(const Peer& peer, const std::string& what) const {
    std::string line = "orvik-relay: " + peer.remote;
    if (peer.id) line += " node=" + node_id_short(*peer.id);
    line += ": " + what + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);  // one write per line
}

asio::awaitable<void> RelayServer::accept_loop() {
    asio::steady_timer pause(io_);
    while (!stopping_) {
        auto [ec, socket] = co_await acceptor_.async_accept(nothrow);
        // stop() closes the acceptor, which ends the pending accept with an error. Checking the
        // flag first keeps a normal stop from being logged as a failed accept.
        if (stopping_) break;
        if (ec) {
            std::fprintf(stderr, "orvik-relay: accept failed: %s\n", ec.message().c_str());
            pause.expires_after(kAcceptRetry);
            co_await pause.async_wait(nothrow);
            continue;
        }
        // Each connection gets its own coroutine, so a slow handshake does not hold up the next
        // accept.
        asio::co_spawn(io_, handle_connection(std::move(socket)), asio::detached);
    }
}

// Owns one connection from accept to close and does the bookkeeping around it. A connection over
// the limit is still served while a refusal slot is free, so it gets a proper HTTP answer and not
// just a closed socket.
asio::awaitable<void> RelayServer::handle_connection(tcp::socket socket) {
    // UDP registrations share the limit: with a maximum of 1000, 990 open connections and 10
    // registrations make the next connection one too many.
    const bool over_limit = metrics_.connections + udp_peers_.size() >= config_.max_connections;
    if (over_limit) {
        ++metrics_.connections_refused_total;
        if (refusing_ >= kRefusalSlots) co_return;  // the socket closes here
    }
    // Gives the refusal slot back however the coroutine ends. For a connection within the limit
    // the pointer is null and the destructor does nothing.
    struct Refusing {
        std::size_t* count;
        ~Refusing() {
            if (count) --*count;
        }
    } refusing{over_limit ? &refusing_ : nullptr};
    if (over_limit) ++refusing_;

    auto peer = std::make_shared<Peer>(io_.get_executor());
    peer->over_limit = over_limit;
    peer->serial = next_connection_++;
    boost::system::error_code ec;
    // Fails if the client has already gone. The connection is then logged as "?" and its first
    // read ends it.
    peer->remote_endpoint = socket.remote_endpoint(ec);
    peer->remote = ec ? "?" : endpoint_text(peer->remote_endpoint.address(), peer->remote_endpoint.port());
    peer->fd = socket.native_handle();
    // Sends small frames at once; with Nagle's algorithm they could wait for the acknowledgement
    // of earlier data.
    socket.set_option(tcp::no_delay(true), ec);
    live_.emplace(peer->serial, peer);
    ++metrics_.connections;
    ++metrics_.accepted_total;
    // Undoes the entries made above on each way out, including an exception. It is declared after
    // the stream, so it runs before the stream is destroyed.
    struct Leave {
        RelayServer& server;
        Peer& peer;
        ~Leave() {
            peer.fd = -1;  // abort() must never reach a descriptor the kernel may hand out again
            server.release_queue(peer);
            server.live_.erase(peer.serial);
            --server.metrics_.connections;
        }
    };

    try {
        beast::tcp_stream stream(std::move(socket));
        Leave leave{*this, *peer};
        // One deadline for TLS, the HTTP request, the upgrade and the Auth frame.
        stream.expires_after(config_.auth_timeout);
        if (!tls_) {
            // The stream takes its deadline along when it is moved, so the time already used still
            // counts in serve_http().
            co_await serve_http(std::move(stream), peer);
        } else {
            beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *tls_);
            auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, nothrow);
            if (hec) {
                log(*peer, "TLS handshake failed: " + hec.message());
                co_return;
            }
            co_await serve_http(std::move(tls), peer);
        }
    } catch (const std::exception& e) {
        // Leave has already run when an exception arrives here, but the shared pointer outside the
        // try block keeps the peer alive for the log line.
        log(*peer, std::string("connection failed: ") + e.what());
    }
}

// Reads one request per connection. An upgrade to the relay path continues in serve_relay();
// anything else gets one plain response and the connection ends.
template <class Stream>
asio::awaitable<void> RelayServer::serve_http(Stream stream, std::shared_ptr<Peer> peer) {
    // Locals end before the parameter, so the descriptor is forgotten before the socket closes.
    struct ForgetFd {
        Peer& peer;
        ~ForgetFd() { peer.fd = -1; }
    } forget{*peer};
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, nothrow);
    if (ec) {
        // A client that closes without sending a request, as a port check does, ends here without
        // a log line.
        if (ec != http::error::end_of_stream) log(*peer, "bad HTTP request: " + ec.message());
        co_return;
    }
    // Refers into the parser, which stays alive in this coroutine's frame while serve_relay() uses
    // the request.
    const auto& req = parser.get();

    const bool upgrade = websocket::is_upgrade(req);
    if (upgrade) {
        // Both refusals only log here and then fall through to the plain HTTP answer below: a full
        // relay gives 503, while a GET for an unknown path ends as 404.
        if (req.target() != kRelayPath) {
            log(*peer, "upgrade refused: unknown path");
        } else if (peer->over_limit) {
            log(*peer, "refused: relay full");
        } else {
            websocket::stream<Stream> ws(std::move(stream));
            co_await serve_relay(ws, req, peer);
            co_return;
        }
    }

    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(false);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    // Tested before the method and the other paths. An upgrade to the relay path reaches this
    // point only if the relay was full, since the other case returned above.
    if (upgrade && req.target() == kRelayPath) {
        res.result(http::status::service_unavailable);
        res.set(http::field::retry_after, "5");
        res.body() = "relay full: at most " + std::to_string(config_.max_connections) + " connections\n";
    } else if (req.method() != http::verb::get) {
        res.result(http::status::method_not_allowed);
        res.body() = "method not allowed\n";
    } else if (req.target() == "/health") {
        res.result(http::status::ok);
        res.body() = "ok\n";
    } else if (req.target() == "/metrics") {
        res.result(http::status::ok);
        res.set(http::field::content_type, kMetricsContentType);
        res.body() = metrics_text();
    } else {
        res.result(http::status::not_found);
        res.body() = "not found\n";
    }
    // Sets Content-Length from the body, so it has to follow the last change to the body.
    res.prepare_payload();
    co_await http::async_write(stream, res, nothrow);
    // TLS ends with its own closing message, while plain TCP closes only the sending side, which
    // lets the client read the response up to a regular end.
    if constexpr (is_tls<Stream>) {
        co_await stream.async_shutdown(nothrow);
    } else {
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
}

// Runs the handshake in a fixed order: accept, Challenge out, Auth in, Welcome out. Only then do
// the three loops start, so until that point this coroutine is the only one that reads or writes
// the WebSocket.
template <class WsStream, class Request>
asio::awaitable<void> RelayServer::serve_relay(WsStream& ws, const Request& req, std::shared_ptr<Peer> peer) {
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = kCloseTimeout;
    opt.idle_timeout = websocket::stream_base::none();  // our own Ping/Pong frames decide
    opt.keep_alive_pings = false;
    ws.set_option(opt);
    ws.read_message_max(kMaxFrame);
    ws.binary(true);
    // Each message goes out as a single WebSocket frame and is not cut to the size of the write
    // buffer.
    ws.auto_fragment(false);

    const auto drop = [&](const std::string& why) {
        ++metrics_.clients_dropped_total;
        log(*peer, why);
    };
    // The only deadline on the stream is the one for authentication, so a timeout is reported as a
    // missing Auth and not as a bare system message.
    const auto describe = [&](const boost::system::error_code& ec) -> std::string {
        if (ec == beast::error::timeout)
            return "no auth within " + std::to_string(config_.auth_timeout.count()) + " ms";
        return ec.message();
    };

    auto [accept_ec] = co_await ws.async_accept(req, nothrow);
    if (accept_ec) co_return drop("upgrade failed: " + describe(accept_ec));

    Challenge challenge;
    // A fresh random value per connection goes into the signed message, so a signature recorded on
    // one connection does not fit another.
    randombytes_buf(challenge.data(), challenge.size());
    const auto challenge_frame = encode_challenge(challenge);
    auto [challenge_ec, challenge_n] = co_await ws.async_write(asio::buffer(challenge_frame), nothrow);
    if (challenge_ec) co_return drop("dropped before auth: " + describe(challenge_ec));
    beast::flat_buffer buffer;
    auto [auth_ec, auth_n] = co_await ws.async_read(buffer, nothrow);
    if (auth_ec) co_return drop("dropped before auth: " + describe(auth_ec));

    std::array<std::uint8_t, kTlsBindingSize> binding{};
    // Stays empty on plain TCP, so the signed message then carries no channel binding. The client
    // has to build its message the same way or the check fails.
    std::span<const std::uint8_t> binding_view;
    if constexpr (is_tls<typename WsStream::next_layer_type>) {
        // Both ends of a TLS session derive the same bytes from its secrets, and another session
        // gives different ones. That ties the signature to this very session.
        if (SSL_export_keying_material(ws.next_layer().native_handle(), binding.data(), binding.size(),
                                       kTlsExporterLabel.data(), kTlsExporterLabel.size(), nullptr, 0,
                                       0) != 1) {
            co_return drop("cannot derive the TLS channel binding");
        }
        binding_view = binding;
    }
    // Sends the reason as a Refused frame before closing, so the client can tell a refusal from a
    // lost connection. Errors from both awaits are ignored, as the connection ends either way.
    const auto refuse = [&](std::string reason) -> asio::awaitable<void> {
        ++metrics_.auth_failures_total;
        log(*peer, "refused: " + reason);
        const auto frame = encode_refused(reason);
        co_await ws.async_write(asio::buffer(frame), nothrow);
        co_await ws.async_close(websocket::close_code::policy_error, nothrow);
    };
    auto auth = decode_auth(bytes_of(buffer));
    if (!auth) {
        co_await refuse(auth.error().text());
        co_return;
    }
    // The Host header as the client sent it goes into the message to verify, so a proxy that
    // rewrites the header makes the signature fail.
    const auto host = req[http::field::host];
    const auto message = auth_message(challenge, binding_view, std::string_view(host.data(), host.size()));
    if (!verify_auth(*auth, message)) {
        co_await refuse("bad signature");
        co_return;
    }

    peer->id = auth->node_id;
    // Datagrams can be queued for this peer from here on. They wait in its queue until
    // write_loop() starts, so the Welcome written directly below still goes out ahead of them.
    register_peer(peer);
    const auto welcome =
        encode_welcome(Welcome{peer->remote_endpoint.address(), peer->remote_endpoint.port()});
    auto [welcome_ec, welcome_n] = co_await ws.async_write(asio::buffer(welcome), nothrow);
    if (welcome_ec) {
        // Needed here because the normal clean-up further down is not reached. Anything queued
        // meanwhile is released by Leave in handle_connection().
        unregister_peer(*peer);
        co_return drop("dropped after auth: " + describe(welcome_ec));
    }
    // The deadline for authentication would otherwise cut a working connection. From here
    // ping_loop() decides when a peer is idle or stuck.
    beast::get_lowest_layer(ws).expires_never();
    log(*peer, "authenticated");

    // Both times start at the default time point, against which the first tick of ping_loop()
    // would find the peer long idle.
    peer->last_rx = Clock::now();
    peer->last_ping = peer->last_rx;
    // The first loop to finish cancels the other two, and the await returns once all three have
    // ended. The result holds the first one's reason, so the loop that noticed the problem is the
    // one that names it.
    auto ended = co_await (read_loop(ws, *peer) || write_loop(ws, *peer) || ping_loop(*peer));
    const auto why = std::visit([](auto& s) { return std::move(s); }, ended);
    // Leaves the table before the queue is emptied, so forward() can no longer find the peer and
    // add bytes that nobody would subtract.
    unregister_peer(*peer);
    release_queue(*peer);
    if (why.empty()) {
        log(*peer, "closed");
    } else {
        drop("dropped: " + why);
    }
}

// Each loop returns why the connection should end: empty for an orderly close, else the drop reason.
template <class WsStream>
asio::awaitable<std::string> RelayServer::read_loop(WsStream& ws, Peer& peer) {
    // Cancellation then shows up as an error from the pending operation and not as an exception,
    // so the loop can leave by its normal path.
    co_await asio::this_coro::throw_if_cancelled(false);
    beast::flat_buffer buffer;
    std::string why;
    for (;;) {
        buffer.clear();
        auto [ec, n] = co_await ws.async_read(buffer, nothrow);
        if (ec) {
            // After abort() the read fails because of our own shutdown, so that error is not a
            // reason worth reporting.
            if (ec == websocket::error::closed || peer.closing) {
                why = "";
            } else if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
                why = "frame larger than " + std::to_string(kMaxFrame) + " bytes";
            } else {
                why = "connection lost: " + ec.message();
            }
            break;
        }
        // Any complete frame counts as a sign of life, even one of an unknown type. That is why a
        // Pong needs no handling of its own below.
        peer.last_rx = Clock::now();
        const auto frame = bytes_of(buffer);
        const auto type = frame_type(frame);
        if (!type) continue;  // a newer client's frame kind; skip it
        if (*type == FrameType::Send) {
            auto d = decode_addressed(frame);
            if (!d) {
                why = d.error().text();
                break;
            }
            // The payload is copied into the destination's frame during this call, so the buffer
            // can be cleared for the next read.
            forward(peer, d->peer, d->payload);
        } else if (*type == FrameType::Ping) {
            auto data = decode_ping(frame);
            if (!data) {
                why = data.error().text();
                break;
            }
            // The answer goes through the control queue because write_loop() is the one place that
            // writes frames while the loops run.
            peer.push_control(encode_ping(FrameType::Pong, *data));
        } else if (*type == FrameType::Pong) {
            continue;
        } else {
            why = "unexpected frame type " + std::to_string(frame[0]);
            break;
        }
    }
    // Shuts the socket down and wakes the writer, so the other loops end too and enqueue() drops
    // further datagrams for this peer.
    peer.abort();
    co_return why;
}

// The only writer on the WebSocket once the loops run, which keeps two writes from overlapping.
// Each round looks for a kick first, then control frames, then datagrams, so a long queue does not
// hold up a Pong.
template <class WsStream>
asio::awaitable<std::string> RelayServer::write_loop(WsStream& ws, Peer& peer) {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::vector<std::uint8_t> frame;
    for (;;) {
        if (peer.kick) {
            const websocket::close_reason reason(websocket::close_code::policy_error, *peer.kick);
            co_await ws.async_close(reason, nothrow);
            peer.abort();
            co_return "";
        }
        if (!peer.control.empty()) {
            frame = std::move(peer.control.front());
            peer.control.pop_front();
        } else if (!peer.queue.empty()) {
            frame = std::move(peer.queue.front());
            peer.queue.pop_front();
            // The bytes move from the peer's own count to in_flight, but the server-wide count
            // keeps them until the write is done, because the memory is still in use.
            peer.queued_bytes -= frame.size();
            peer.in_flight = frame.size();
        } else {
            // The timer serves as a wake-up signal: it does not expire by itself, and whoever adds
            // work cancels it. A cancel with no waiter is not missed, because the queues are
            // checked just before this wait with no suspension in between.
            peer.wake.expires_at(Clock::time_point::max());
            co_await peer.wake.async_wait(nothrow);
            // New work and a cancelled coroutine both end the wait with the same error, so the
            // cancellation state has to be read to tell them apart.
            const auto cs = co_await asio::this_coro::cancellation_state;
            // A closing peer that was also kicked goes round once more, so that the branch at the
            // top handles it.
            if (cancelled(cs) || (peer.closing && !peer.kick)) {
                co_return "";
            }
            continue;
        }
        // ping_loop() uses this to spot a peer that has stopped reading, and register_peer() to
        // see whether the writer is stuck in a write.
        peer.write_started = Clock::now();
        auto [ec, n] = co_await ws.async_write(asio::buffer(frame), nothrow);
        peer.write_started.reset();
        metrics_.queued_bytes -= peer.in_flight;
        if (peer.in_flight > 0 && !ec) ++metrics_.tcp_sent_total;
        // in_flight is above zero only for datagram frames, so control frames are not kept as
        // spares. It is reset after its last use here.
        if (peer.in_flight > 0 && spare_frames_.size() < kSpareFrames)
            spare_frames_.push_back(std::move(frame));
        peer.in_flight = 0;
        if (ec) {
            peer.abort();
            co_return peer.closing ? "" : "write failed: " + ec.message();
        }
    }
}

// Watches for a silent peer and for one that sends but does not read, and pings when the line has
// been quiet for half the idle time. With 30 seconds, a peer silent from 0 gets a Ping at about 15
// and is dropped at about 30.
asio::awaitable<std::string> RelayServer::ping_loop(Peer& peer) {
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto idle = config_.idle_timeout;
    // A quarter of the idle time, kept within 20 ms and 1 s: 30000 ms gives 7500 and so 1000, 2000
    // ms gives 500, and 40 ms gives 10 and so 20.
    const auto tick = std::clamp<std::chrono::milliseconds>(idle / 4, std::chrono::milliseconds(20),
                                                            std::chrono::milliseconds(1'000));
    asio::steady_timer timer(io_);
    std::uint64_t counter = 0;
    for (;;) {
        timer.expires_after(tick);
        co_await timer.async_wait(nothrow);
        const auto cs = co_await asio::this_coro::cancellation_state;
        if (cancelled(cs) || peer.closing) co_return "";
        const auto now = Clock::now();
        if (now - peer.last_rx >= idle) {
            peer.abort();
            co_return "idle for " + std::to_string(idle.count()) + " ms";
        }
        // Catches a peer whose receive window stays full: its own frames keep last_rx fresh, so
        // the idle check above would not end it.
        if (peer.write_started && now - *peer.write_started >= idle) {
            peer.abort();
            co_return "not reading for " + std::to_string(idle.count()) + " ms";
        }
        // Taking the later of the two times means that a Ping still waiting for its answer is not
        // followed by another at each tick.
        if (now - std::max(peer.last_rx, peer.last_ping) >= idle / 2) {
            PingData data{};
            ++counter;
            std::memcpy(data.data(), &counter, data.size());
            peer.push_control(encode_ping(FrameType::Ping, data));
            peer.last_ping = now;
        }
    }
}

// Looks up the destination and queues the payload, or tells the sender that the node is gone. It
// does not suspend, so the table entry cannot change while it is in use.
void RelayServer::forward(Peer& from, const NodeId& to, std::span<const std::uint8_t> payload) {
    ++(from.udp ? metrics_.udp_received_total : metrics_.tcp_received_total);
    const auto it = peers_.find(to);
    if (it == peers_.end()) {
        ++metrics_.frames_unroutable_total;
        const auto now = Clock::now();
        // A repeat within the interval is counted as unroutable but not answered, so a sender
        // streaming to a missing node does not get a reply per datagram.
        for (const auto& [node, at] : from.gone_sent) {
            if (node == to && now - at < kPeerGoneInterval) return;
        }
        // A ring of eight recent answers: the ninth overwrites the oldest, which bounds the memory
        // however many ids a sender tries.
        from.gone_sent[from.gone_next] = {to, now};
        from.gone_next = (from.gone_next + 1) % from.gone_sent.size();
        if (from.udp) {
            udp_send_now(from.udp_remote, encode_udp_peer_gone(from.token, to));
        } else {
            from.push_control(encode_node_frame(FrameType::PeerGone, to));
        }
        return;
    }
    const std::shared_ptr<Peer>& dst = it->second;
    if (dst->udp && !from.udp && !payload.empty() && payload[0] == kBundleKind) {
        // One packet per datagram towards a UDP node: a TCP node's bundle is split. What a UDP node
        // sends is one datagram already and passes untouched.
        BundleReader packets(payload);
        bool any = false;
        while (const auto packet = packets.next()) {
            // Rebuilds a bundle header for a single packet: the kind byte, then the length with
            // the high byte first. A packet of 1200 bytes gives 0x04 and 0xB0, so each piece is a
            // bundle of one.
            const std::array<std::uint8_t, 3> prefix{kBundleKind,
                                                     static_cast<std::uint8_t>(packet->size() >> 8),
                                                     static_cast<std::uint8_t>(packet->size() & 0xff)};
            enqueue(from, dst, prefix, *packet);
            any = true;
        }
        if (!any) ++metrics_.frames_dropped_total;  // not a bundle after all: counted, not lost unseen
        return;
    }
    enqueue(from, dst, {}, payload);
}

// Needs a sender with an id and a non-empty prefix only for UDP, since the TCP branch below does
// not encode one. Datagrams that do not fit are counted and dropped here, with nothing reported to
// the sender.
void RelayServer::enqueue(const Peer& from, const std::shared_ptr<Peer>& to,
                          std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> payload) {
    Peer& dst = *to;
    const std::size_t header = dst.udp ? kAddressedHeader : 1 + sizeof(NodeId);
    // Has to equal the encoded frame's size exactly, because write_loop() later subtracts
    // frame.size() from the count raised here.
    const std::size_t size = header + prefix.size() + payload.size();
    // A peer with little queued may still take a datagram when the server-wide limit is used up,
    // so a few full queues cannot starve the rest. The total can therefore pass that limit by a
    // small amount per peer.
    const bool within_floor = dst.queued_bytes + size <= kQueueFloor;
    if (dst.closing || dst.queue.size() >= config_.queue_frames ||
        dst.queued_bytes + size > config_.queue_bytes ||
        (!within_floor && metrics_.queued_bytes + size > config_.max_queued_bytes) ||
        (dst.udp && size > kMaxUdpDatagram)) {
        ++metrics_.frames_dropped_total;  // like a full router queue: the sender retransmits if it cares
        return;
    }
    std::vector<std::uint8_t> frame;
    // A large spare holding a small frame would let queued memory outgrow the byte bounds.
    if (!spare_frames_.empty() && spare_frames_.back().capacity() <= 2 * size) {
        // A frame recycled by write_loop() still holds its old bytes; what is gained is its
        // capacity.
        frame = std::move(spare_frames_.back());
        spare_frames_.pop_back();
    }
    if (dst.udp) {
        encode_udp_addressed(DatagramType::Recv, dst.token, *from.id, prefix, payload, frame);
    } else {
        encode_addressed(FrameType::Recv, *from.id, payload, frame);
    }
    dst.queue.push_back(std::move(frame));
    dst.queued_bytes += size;
    metrics_.queued_bytes += size;
    if (dst.udp) {
        udp_mark_ready(to);
    } else {
        dst.wake.cancel();
    }
    ++metrics_.frames_forwarded_total;
    metrics_.bytes_forwarded_total += prefix.size() + payload.size();
}

// Makes this peer the holder of its id. A newer connection wins, so a node that reconnects after a
// network change need not wait for its old link to time out.
void RelayServer::register_peer(const std::shared_ptr<Peer>& peer) {
    auto& slot = peers_[*peer->id];
    if (slot) {
        log(*slot, "replaced by a newer connection from " + peer->remote);
        // An idle writer closes politely; one stuck in a write has a dead or stalled peer.
        slot->kick = "replaced by a newer connection";
        if (slot->udp) {
            forget_udp(*slot);
        } else if (slot->write_started) {
            slot->abort();
        } else {
            slot->wake.cancel();
        }
    } else {
        // Counted only for an id that had no holder. A replacement keeps the number, and the
        // replaced peer does not lower it later.
        ++metrics_.authenticated;
    }
    slot = peer;
}

// Zeroing the fields makes a second call harmless: an authenticated connection passes here in
// serve_relay() and again through Leave, which then subtracts nothing.
void RelayServer::release_queue(Peer& peer) {
    metrics_.queued_bytes -= peer.queued_bytes + peer.in_flight;
    peer.queue.clear();
    peer.queued_bytes = 0;
    peer.in_flight = 0;
}

void RelayServer::unregister_peer(const Peer& peer) {
    if (!peer.id) return;
    const auto it = peers_.find(*peer.id);
    // A replaced peer unregisters after the newer one has taken its id, so the entry is removed
    // only if it still points to this very peer.
    if (it != peers_.end() && it->second.get() == &peer) {
        peers_.erase(it);
        --metrics_.authenticated;
    }
}

}  // namespace orvik::relay_server
