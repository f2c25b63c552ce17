/*
 * Keeps a node attached to its relay: run() connects over the configured carrier, serves the
 * connection until it ends, drops what was queued, waits and tries again until close(). Senders
 * put encoded frames into queue_ under mutex_, while the coroutines and the control queue stay on
 * strand_. On a WebSocket, a read loop feeds the callbacks, a write loop empties both queues and a
 * watchdog looks for silence; the first to end takes the others down. The callbacks are stored
 * without a lock, so they belong before start().
 */
#include "transport/relay/relay_client.hpp"

#include <algorithm>
#include <exception>
#include <variant>

#include <cstring>

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "transport/relay/relay_bundle.hpp"

namespace orvik::transport::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

// GCC 12 miscompiles two coroutine forms, so neither appears here: a co_await inside a condition
// (it resumes a dead frame) and a lambda or brace-initialised temporary inside a co_await expression
// (it is destroyed twice).
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Sent frames kept for reuse by send(); enough to cover a burst without growing memory for good.
constexpr std::size_t kSpareFrames = 64;
// Longest WebSocket close handshake we wait for.
constexpr std::chrono::seconds kCloseTimeout{2};

Error net_error(std::string what, const boost::system::error_code& ec) {
    return Error(std::move(what), Error(ec.message()));
}

bool cancelled(const asio::cancellation_state& cs) {
    return cs.cancelled() != asio::cancellation_type::none;
}

// Closes the TCP socket when a loop ends, so its sibling operations finish at once.
template <class WsStream>
struct CloseOnExit {
    WsStream& ws;
    ~CloseOnExit() { beast::get_lowest_layer(ws).close(); }
};

template <class WsStream>
void configure(WsStream& ws) {
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = kCloseTimeout;  // also bounds the close handshake
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;  // liveness is our own Ping/Pong frames
    ws.set_option(opt);
    // A larger message fails the read instead of growing the buffer without bound.
    ws.read_message_max(kMaxFrame);
    ws.binary(true);
    ws.auto_fragment(false);
    // Masking copies each outgoing frame through this buffer; at the default 4 KiB a full frame took
    // sixteen socket writes.
    ws.write_buffer_bytes(kMaxFrame + 14);
}

// A view, not a copy: it is invalid once the buffer is cleared or read into again.
std::span<const std::uint8_t> bytes_of(const beast::flat_buffer& buffer) {
    return {static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size()};
}

}  // namespace

// Checks the configuration and builds the TLS context once, for the connection attempts to share.
// Nothing touches the network until start().
Result<std::shared_ptr<RelayClient>> RelayClient::create(asio::any_io_executor executor,
                                                         RelayClientConfig config) {
    auto url = parse_relay_url(config.url);
    if (!url) return std::move(url).error();
    if (!config.sign) return Error("relay client needs a signing function");
    if (config.queue_frames == 0 || config.queue_bytes == 0)
        return Error("relay client queue must not be empty");
    std::shared_ptr<RelayClient> client(
        new RelayClient(std::move(executor), std::move(config), std::move(*url)));
    if (client->url_.tls) {
        auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        boost::system::error_code ec;
        SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
        ctx->set_default_verify_paths(ec);  // a machine without a CA bundle still works with extra_ca_file
        if (client->config_.extra_ca_file) {
            ctx->load_verify_file(client->config_.extra_ca_file->string(), ec);
            if (ec) {
                return net_error("cannot load CA file " + client->config_.extra_ca_file->string(), ec);
            }
        }
        // Checks the certificate chain only; connect_once() adds the host name check for each
        // connection.
        ctx->set_verify_mode(asio::ssl::verify_peer, ec);
        if (ec) return net_error("cannot set up TLS", ec);
        client->tls_ = std::move(ctx);
    }
    return client;
}

namespace {

// Lets close() abort the socket of the attempt in progress; forgotten when the attempt ends.
class AbortHook {
public:
    template <class WsStream>
    AbortHook(std::function<void()>& slot, WsStream& ws) : slot_(slot) {
        // The slot refers to the stream by reference, so the hook must be declared after the
        // stream: it is then destroyed first, and close() can't reach a dead socket.
        slot_ = [&ws] { beast::get_lowest_layer(ws).close(); };
    }
    ~AbortHook() { slot_ = nullptr; }
    AbortHook(const AbortHook&) = delete;
    AbortHook& operator=(const AbortHook&) = delete;

private:
    std::function<void()>& slot_;
};

// The TCP connection under a WebSocket stream, plain or TLS.
template <class WsStream>
asio::awaitable<boost::system::error_code> connect_tcp(WsStream& ws,
                                                       const tcp::resolver::results_type& endpoints,
                                                       Clock::time_point deadline) {
    auto& lowest = beast::get_lowest_layer(ws);
    // The deadline stays on the socket after the connect and so also bounds the handshakes that
    // follow, until authenticate() lifts it.
    lowest.expires_at(deadline);
    auto [ec, ep] = co_await lowest.async_connect(endpoints, nothrow);
    if (!ec) {
        // Frames are whole packets already; Nagle would hold small ones (ACKs) back behind a delayed ACK.
        boost::system::error_code ignored;
        lowest.socket().set_option(tcp::no_delay(true), ignored);
    }
    co_return ec;
}

}  // namespace

// state_timer_ is set to the end of the clock and serves as a condition variable: waiters sleep on
// it and notify_state() wakes them all by cancelling. The expiry stays put, so it can be waited on
// again.
RelayClient::RelayClient(asio::any_io_executor executor, RelayClientConfig config, RelayUrl url)
    : strand_(asio::make_strand(std::move(executor))),
      config_(std::move(config)),
      url_(std::move(url)),
      wake_(strand_),
      state_timer_(strand_, Clock::time_point::max()),
      backoff_timer_(strand_),
      race_timer_(strand_),
      rng_(std::random_device{}()) {}

RelayClient::~RelayClient() = default;

void RelayClient::on_datagram(DatagramHandler handler) {
    on_datagram_ = std::move(handler);
}
void RelayClient::on_peer_gone(PeerGoneHandler handler) {
    on_peer_gone_ = std::move(handler);
}

void RelayClient::on_connected(ConnectedHandler handler) {
    on_connected_ = std::move(handler);
}

void RelayClient::start() {
    asio::post(strand_, [self = shared_from_this()] {
        // Tested on the strand, so repeated or concurrent calls to start() launch a single run().
        if (self->started_ || self->closed_) return;
        self->started_ = true;
        // The spawned lambda holds `self` until run() returns. Dropping the last outside pointer
        // therefore does not stop the client; close() does.
        asio::co_spawn(
            self->strand_, [self] { return self->run(); }, asio::detached);
    });
}

// Only the first call acts. The rest is posted because sockets and timers may be touched only on
// the strand; it interrupts the attempt in progress and the timers that a coroutine may be
// sleeping on.
void RelayClient::close() {
    if (closed_.exchange(true)) return;
    asio::post(strand_, [self = shared_from_this()] {
        if (self->abort_current_) self->abort_current_();
        if (self->abort_probe_) self->abort_probe_();
        self->race_timer_.cancel();
        self->backoff_timer_.cancel();
        self->wake_.cancel();
        self->notify_state();
    });
}

// Never waits for room: a frame that would pass either bound is dropped and counted. With
// queue_bytes at 1000 and 950 queued, a 60-byte frame is refused. True means queued, not sent.
bool RelayClient::send(const NodeId& dst, std::span<const std::uint8_t> payload) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        const std::size_t size = 1 + dst.size() + payload.size();
        if (payload.size() > kMaxPayload || !connected_.load(std::memory_order_relaxed) ||
            queue_.size() >= config_.queue_frames || queued_bytes_ + size > config_.queue_bytes) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        std::vector<std::uint8_t> frame = take_spare();
        if (on_udp_.load(std::memory_order_relaxed)) {
            if (payload.size() > kMaxUdpPayload) {
                dropped_.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
            encode_udp_addressed(DatagramType::Send, udp_token_, dst, {}, payload, frame);
        } else {
            encode_addressed(FrameType::Send, dst, payload, frame);
        }
        queue_.push_back(std::move(frame));
        ++queued_frames_;
        queued_bytes_ += size;
        // This frame is not a packet bundle, so send_packets() must not append to it.
        tail_bundle_ = false;
        // Takes the flag, so that of several senders only the first wakes the writer. The wake
        // itself is posted after the lock is released, because wake_ belongs to the strand.
        wake = std::exchange(writer_waiting_, false);
    }
    if (wake) asio::post(strand_, [self = shared_from_this()] { self->wake_.cancel(); });
    return true;
}

// The caller must hold mutex_. A spare is kept for its capacity and may still contain an old
// frame, so whoever takes it must overwrite or resize it.
std::vector<std::uint8_t> RelayClient::take_spare() {
    std::vector<std::uint8_t> frame;
    if (!spare_.empty()) {
        frame = std::move(spare_.back());
        spare_.pop_back();
    }
    return frame;
}

// Queues a burst as bundles: first into the last queued frame if that is a bundle for the same
// node, then into new frames. False means that something was dropped or that there is no
// connection; part of the burst may be queued even so.
bool RelayClient::send_packets(const NodeId& dst, std::span<const std::uint8_t> data, std::size_t segment) {
    constexpr std::size_t kHeader = 1 + sizeof(NodeId) + 1;  // frame type, node id, bundle kind
    bool wake = false;
    bool all = true;
    {
        std::lock_guard lock(mutex_);
        if (!connected_.load(std::memory_order_relaxed)) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        if (on_udp_.load(std::memory_order_relaxed)) {
            all = queue_udp_packets(dst, data, segment);
            // queue_udp_packets() has dealt with the burst; emptying `data` skips the bundle loop
            // but still reaches the wake-up below.
            data = {};
        }
        while (!data.empty()) {
            // Room left under the queue's byte bound, and never past one frame.
            const std::size_t budget = config_.queue_bytes - std::min(config_.queue_bytes, queued_bytes_);
            std::size_t used = 0;
            if (tail_bundle_ && !queue_.empty() && tail_dst_ == dst) {
                auto& tail = queue_.back();
                const std::size_t before = tail.size();
                // The tail's present size is already in queued_bytes_, so the limit is that size
                // plus the budget. With queue_bytes at 1000, 900 queued and a tail of 300, the
                // tail may grow to 400.
                used = append_packets(data, segment, std::min(kMaxFrame, before + budget), tail);
                queued_bytes_ += tail.size() - before;
            }
            if (used == 0) {
                // A new frame is worth starting only if the header, a length and at least one byte
                // of packet fit the budget.
                if (queue_.size() >= config_.queue_frames || budget < kHeader + kBundleLengthSize + 1) {
                    dropped_.fetch_add(1, std::memory_order_relaxed);
                    all = false;
                    break;
                }
                std::vector<std::uint8_t> frame = take_spare();
                // Cuts off whatever a spare frame held, so that packets are appended right behind
                // the header.
                frame.resize(kHeader);
                frame[0] = static_cast<std::uint8_t>(FrameType::Send);
                std::memcpy(frame.data() + 1, dst.data(), dst.size());
                frame[kHeader - 1] = kBundleKind;
                used = append_packets(data, segment, std::min(kMaxFrame, budget), frame);
                // Anything beyond the header means that at least one packet went in. Otherwise the
                // frame goes back to the spares, and `used` tells a full queue, which ends the
                // loop, from a skipped packet, after which it goes on.
                if (frame.size() > kHeader) {
                    queued_bytes_ += frame.size();
                    queue_.push_back(std::move(frame));
                    ++queued_frames_;
                    tail_bundle_ = true;
                    tail_dst_ = dst;
                } else if (used == 0) {
                    // The next packet does not fit what the queue has left.
                    dropped_.fetch_add(1, std::memory_order_relaxed);
                    all = false;
                    if (spare_.size() < kSpareFrames) spare_.push_back(std::move(frame));
                    break;
                } else {
                    all = false;  // skipped a packet too big for any payload
                    if (spare_.size() < kSpareFrames) spare_.push_back(std::move(frame));
                }
            }
            data = data.subspan(used);
        }
        // With nothing queued the writer is left asleep and writer_waiting_ stays set for the next
        // sender.
        if (queue_.empty()) return all;
        wake = std::exchange(writer_waiting_, false);
    }
    if (wake) asio::post(strand_, [self = shared_from_this()] { self->wake_.cancel(); });
    return all;
}

std::optional<asio::ip::udp::endpoint> RelayClient::observed_address() const {
    std::lock_guard lock(mutex_);
    return observed_;
}

std::optional<tcp::endpoint> RelayClient::local_endpoint() const {
    std::lock_guard lock(mutex_);
    return local_;
}

std::string RelayClient::last_error() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

// Each counter is loaded separately, so the numbers may be from slightly different moments.
RelayClientStats RelayClient::stats() const {
    RelayClientStats s;
    s.sent = sent_.load(std::memory_order_relaxed);
    s.received = received_.load(std::memory_order_relaxed);
    s.dropped = dropped_.load(std::memory_order_relaxed);
    s.connects = connects_.load(std::memory_order_relaxed);
    s.udp_connects = udp_connects_.load(std::memory_order_relaxed);
    s.control_queued = control_queued_.load(std::memory_order_relaxed);
    s.control_dropped = control_dropped_.load(std::memory_order_relaxed);
    return s;
}

asio::awaitable<Status> RelayClient::wait_connected() {
    // The waiting happens on the strand; co_spawn passes our cancellation on to it.
    const auto self = shared_from_this();
    auto on_strand = asio::co_spawn(strand_, wait_connected_on_strand(), asio::use_awaitable);
    auto error = co_await std::move(on_strand);
    if (error) co_return std::move(*error);
    co_return ok_status();
}

// Goes back to the tests after each wake-up, because notify_state() also fires for other changes.
// An empty optional means connected.
asio::awaitable<std::optional<Error>> RelayClient::wait_connected_on_strand() {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
        if (closed_) co_return Error("relay client closed");
        if (connected_) co_return std::nullopt;
        co_await state_timer_.async_wait(nothrow);  // woken by notify_state()
        // notify_state() and a cancelled caller end the wait in the same way; only the
        // cancellation state tells them apart.
        const auto cs = co_await asio::this_coro::cancellation_state;
        if (cancelled(cs)) co_return Error("cancelled");
    }
}

asio::awaitable<void> RelayClient::wait_written() {
    co_await asio::co_spawn(strand_, wait_written_on_strand(), asio::use_awaitable);
}

// Waits for the frames queued up to now; later ones do not prolong it. With 10 queued so far and 7
// gone, it returns once 10 are gone. Dropped and failed frames count as gone, and a lost
// connection ends the wait too, so returning does not prove delivery.
asio::awaitable<void> RelayClient::wait_written_on_strand() {
    std::uint64_t target = 0;
    {
        std::lock_guard lock(mutex_);
        target = queued_frames_;
    }
    // Lets datagram_left() skip the notification when nobody waits.
    ++written_waiters_;
    while (!closed_ && connected_ && left_frames_.load(std::memory_order_relaxed) < target)
        co_await state_timer_.async_wait(nothrow);  // woken by the writer
    --written_waiters_;
}

void RelayClient::notify_state() {
    state_timer_.cancel();
}

void RelayClient::set_connected(bool connected) {
    if (!connected) on_udp_.store(false, std::memory_order_release);
    connected_.store(connected, std::memory_order_release);
    notify_state();
}

void RelayClient::set_last_error(const Error& error) {
    std::lock_guard lock(mutex_);
    last_error_ = error.text();
}

// Dropped frames are added to left_frames_ as well; without that, the count would stay behind
// queued_frames_ for good and wait_written() could not reach its target on the next connection.
// Control frames go too, since they answered the old connection.
void RelayClient::drop_queue() {
    std::lock_guard lock(mutex_);
    dropped_.fetch_add(queue_.size(), std::memory_order_relaxed);
    left_frames_.fetch_add(queue_.size(), std::memory_order_relaxed);
    queue_.clear();
    queued_bytes_ = 0;
    tail_bundle_ = false;
    control_.clear();
    control_queued_.store(0, std::memory_order_relaxed);
}

// Runs on the strand, which is what guards control_ in place of the mutex. When the queue is full
// the new frame is the one dropped.
void RelayClient::push_control(std::vector<std::uint8_t> frame) {
    // A relay that sends Pings without reading our Pongs would otherwise grow this queue without end.
    if (control_.size() >= kControlQueueFrames) {
        control_dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    control_.push_back(std::move(frame));
    control_queued_.store(control_.size(), std::memory_order_relaxed);
    wake_.cancel();
}

// Doubles the delay for each earlier attempt, then picks from its upper half. With 500 ms initial
// and 10 s maximum, attempt 0 waits 250 to 500 ms, attempt 3 waits 2 to 4 s, and from attempt 5 on
// it is 5 to 10 s. The loop stops at the maximum, so the doubling can't run away.
std::chrono::milliseconds RelayClient::next_backoff() {
    auto delay = config_.backoff_initial;
    for (unsigned i = 0; i < attempt_ && delay < config_.backoff_max; ++i) delay *= 2;
    delay = std::min(delay, config_.backoff_max);
    attempt_ = std::min(attempt_ + 1, 30u);
    // Full delay at most, half at least, so clients cut off together do not come back together.
    std::uniform_int_distribution<long long> pick(delay.count() / 2, delay.count());
    return std::chrono::milliseconds(pick(rng_));
}

// One turn of the loop is one connection attempt together with the whole life of the connection it
// yields.
asio::awaitable<void> RelayClient::run() {
    co_await asio::this_coro::throw_if_cancelled(false);
    while (!closed_) {
        Status st = ok_status();
        // serve() raises connects_, so a changed count afterwards shows that this attempt got as
        // far as a live connection.
        const auto before = connects_.load();
        const auto started = Clock::now();
        UdpEnd udp_end = UdpEnd::NoAnswer;
        bool used_udp = false;
        try {
            switch (config_.carrier) {
                case RelayCarrier::Udp:
                    used_udp = true;
                    st = co_await connect_udp_once(udp_end);
                    break;
                case RelayCarrier::Tcp:
                    st = co_await connect_once();
                    break;
                case RelayCarrier::Auto:
                    st = co_await connect_auto_once(udp_end, used_udp);
                    break;
            }
        } catch (const std::exception& e) {
            // An exception becomes an ordinary failed attempt; otherwise it would end the loop and
            // the client would not reconnect.
            st = Error(std::string("relay connection failed: ") + e.what());
        }
        // This must come before drop_queue(): send() tests connected_ under the mutex, so once the
        // queue has been emptied no late frame can slip in and go out on the next connection.
        set_connected(false);
        drop_queue();
        if (closed_) break;
        if (!st) set_last_error(st.error());
        if (config_.carrier == RelayCarrier::Auto && used_udp && udp_end == UdpEnd::Lost) {
            // UDP answered until a moment ago: race again at once, so TCP takes over if UDP is gone.
            continue;
        }
        // A connection that lived a while earns a quick first retry; so does a relay that forgot us.
        if (connects_.load() != before &&
            (Clock::now() - started >= config_.backoff_max || udp_end == UdpEnd::Forgotten))
            attempt_ = 0;
        // Nothing suspends between the closed_ test and the wait, so a close() in that gap has its
        // posted cancel run after the wait began, and it ends the backoff early.
        backoff_timer_.expires_after(next_backoff());
        co_await backoff_timer_.async_wait(nothrow);
    }
    // Lets the waiters see closed_ and return.
    notify_state();
}

// Makes one attempt over TCP: resolve, connect, TLS if the URL asks for it, then authenticate(),
// which returns only when the connection is over. The deadline is set before the lookup, so a slow
// lookup leaves less time for the rest.
asio::awaitable<Status> RelayClient::connect_once() {
    const auto deadline = Clock::now() + config_.connect_timeout;
    tcp::resolver resolver(strand_);
    abort_current_ = [&resolver] { resolver.cancel(); };
    auto [rec, endpoints] = co_await resolver.async_resolve(url_.host, url_.port, nothrow);
    // The hook refers to the local resolver and must not outlive its use.
    abort_current_ = nullptr;
    // A close() that came when the lookup had already finished had nothing left to cancel, so the
    // flag is tested as well.
    if (closed_) co_return Error("relay client closed");
    if (rec) co_return net_error("cannot resolve " + url_.host, rec);

    if (!url_.tls) {
        websocket::stream<beast::tcp_stream> ws(strand_);
        const AbortHook hook(abort_current_, ws);
        const auto cec = co_await connect_tcp(ws, endpoints, deadline);
        if (cec) co_return net_error("cannot connect to " + config_.url, cec);
        co_return co_await authenticate(ws, {});
    }

    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(strand_, *tls_);
    const AbortHook hook(abort_current_, ws);
    const auto cec = co_await connect_tcp(ws, endpoints, deadline);
    if (cec) co_return net_error("cannot connect to " + config_.url, cec);

    SSL* ssl = ws.next_layer().native_handle();
    boost::system::error_code aec;
    // Used only as a test: a parse error means that the host is a name and not an address.
    asio::ip::make_address(url_.host, aec);
    if (aec && !SSL_set_tlsext_host_name(ssl, url_.host.c_str())) {  // SNI carries names, never addresses
        co_return Error("cannot set TLS server name " + url_.host);
    }
    ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(url_.host));
    auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, nothrow);
    if (hec) co_return net_error("TLS handshake with " + config_.url + " failed", hec);

    // A value derived from this TLS session goes into the signed message, which ties the signature
    // to this connection. The plain path passes an empty span instead.
    std::array<std::uint8_t, kTlsBindingSize> binding{};
    if (SSL_export_keying_material(ssl, binding.data(), binding.size(), kTlsExporterLabel.data(),
                                   kTlsExporterLabel.size(), nullptr, 0, 0) != 1) {
        co_return Error("cannot derive the TLS channel binding");
    }
    co_return co_await authenticate(ws, binding);
}

// Upgrades to WebSocket, reads the challenge, answers with a signature and expects a welcome,
// strictly in that order. The stream must already be connected, including TLS where used. On
// success it goes straight on into serve().
template <class WsStream>
asio::awaitable<Status> RelayClient::authenticate(WsStream& ws, std::span<const std::uint8_t> tls_binding) {
    configure(ws);
    websocket::response_type response;
    auto [upgrade_ec] = co_await ws.async_handshake(response, url_.host_header, url_.target, nothrow);
    if (upgrade_ec == websocket::error::upgrade_declined && response.result_int() != 0) {
        // A full relay says so in its answer; that text tells more than "upgrade declined".
        std::string why = response.body().substr(0, kMaxReason);
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
        // With an empty body, a 503 answer is reported as "HTTP 503".
        if (why.empty()) why = "HTTP " + std::to_string(response.result_int());
        co_return Error("relay " + config_.url + " refused us", Error(why));
    }
    if (upgrade_ec) co_return net_error("WebSocket upgrade at " + config_.url + " failed", upgrade_ec);

    beast::flat_buffer buffer;
    auto [challenge_ec, challenge_n] = co_await ws.async_read(buffer, nothrow);
    if (challenge_ec) co_return net_error("no challenge from " + config_.url, challenge_ec);
    auto challenge = decode_challenge(bytes_of(buffer));
    if (!challenge) co_return std::move(challenge).error();

    // The gate stands before the signature is made, so an attempt that is turned away here has not
    // authenticated to the relay.
    const bool may = co_await tcp_may_authenticate();
    if (!may) co_return Error("relay client closed");
    const auto message = auth_message(*challenge, tls_binding, url_.host_header);
    const auto frame = encode_auth(Auth{config_.node_id, config_.sign(message)});
    auto [auth_ec, auth_n] = co_await ws.async_write(asio::buffer(frame), nothrow);
    if (auth_ec) co_return net_error("cannot send auth to " + config_.url, auth_ec);

    buffer.clear();
    auto [welcome_ec, welcome_n] = co_await ws.async_read(buffer, nothrow);
    if (welcome_ec) co_return net_error("no welcome from " + config_.url, welcome_ec);
    const auto reply = bytes_of(buffer);
    // A reply of unknown type has no frame type and does not match, so it falls through to
    // decode_welcome(), whose failure ends the attempt.
    if (frame_type(reply) == FrameType::Refused) {
        auto reason = decode_refused(reply);
        co_return Error("relay " + config_.url + " refused us", Error(reason ? *reason : "no reason"));
    }
    auto welcome = decode_welcome(reply);
    if (!welcome) co_return std::move(welcome).error();

    boost::system::error_code ec;
    const auto local = beast::get_lowest_layer(ws).socket().local_endpoint(ec);
    {
        std::lock_guard lock(mutex_);
        observed_ = asio::ip::udp::endpoint(welcome->address, welcome->port);
        // Failing to read the local endpoint is not fatal; it is simply left unset.
        local_ = ec ? std::nullopt : std::optional<tcp::endpoint>(local);
        last_error_.clear();
    }
    // Lifts the connect deadline; otherwise it would cut off the established connection when it
    // came due.
    beast::get_lowest_layer(ws).expires_never();
    co_return co_await serve(ws);
}

template <class WsStream>
asio::awaitable<Status> RelayClient::serve(WsStream& ws) {
    // Reset before the watchdog starts, or it would measure silence from the previous connection
    // and could end this one at once.
    last_rx_ = Clock::now();
    last_ping_ = last_rx_;
    connects_.fetch_add(1, std::memory_order_relaxed);
    set_connected(true);
    if (on_connected_) on_connected_();
    // The loops report failure as a returned Status, and || takes the first normal return as the
    // winner and cancels the rest. If they threw instead, || would go on waiting for another one.
    auto ended = co_await (read_loop(ws) || write_loop(ws) || watchdog());
    co_return std::visit([](auto& st) { return std::move(st); }, ended);
}

template <class WsStream>
asio::awaitable<Status> RelayClient::read_loop(WsStream& ws) {
    // Cancellation then shows up as an error code or in the cancellation state, not as an
    // exception, so a cancelled loop returns normally. The other loops do the same.
    co_await asio::this_coro::throw_if_cancelled(false);
    CloseOnExit<WsStream> guard{ws};
    beast::flat_buffer buffer;  // one buffer for the life of the connection
    for (;;) {
        buffer.clear();
        auto [ec, n] = co_await ws.async_read(buffer, nothrow);
        if (ec) co_return net_error("connection to " + config_.url + " lost", ec);
        // Set before the type is looked at, so a frame of unknown kind also counts as a sign of
        // life.
        last_rx_ = Clock::now();
        const auto frame = bytes_of(buffer);
        const auto type = frame_type(frame);
        if (!type) continue;  // a newer relay's frame kind; nothing for us
        switch (*type) {
            case FrameType::Recv: {
                auto d = decode_addressed(frame);
                if (!d) co_return std::move(d).error();
                received_.fetch_add(1, std::memory_order_relaxed);
                if (on_datagram_) on_datagram_(d->peer, d->payload);
                break;
            }
            case FrameType::PeerGone: {
                auto node = decode_node_frame(frame);
                if (!node) co_return std::move(node).error();
                if (on_peer_gone_) on_peer_gone_(*node);
                break;
            }
            case FrameType::Ping: {
                auto data = decode_ping(frame);
                if (!data) co_return std::move(data).error();
                push_control(encode_ping(FrameType::Pong, *data));
                break;
            }
            case FrameType::Pong:
                break;
            case FrameType::Refused: {
                auto reason = decode_refused(frame);
                co_return Error("relay " + config_.url + " closed the connection",
                                Error(reason ? *reason : "no reason"));
            }
            // Reached by types that are known but that a client has no business receiving; unlike
            // unknown types, they end the connection.
            default:
                co_return Error("unexpected frame type " + std::to_string(frame[0]) + " from " + config_.url);
        }
    }
}

// Control frames go first, so a Pong does not wait behind queued data. `datagram` tells the caller
// which queue the frame came from, since only data frames are counted and recycled.
asio::awaitable<Status> RelayClient::next_frame(std::vector<std::uint8_t>& frame, bool& datagram) {
    for (;;) {
        if (!control_.empty()) {
            frame = std::move(control_.front());
            control_.pop_front();
            control_queued_.store(control_.size(), std::memory_order_relaxed);
            datagram = false;
            co_return ok_status();
        }
        std::unique_lock lock(mutex_);
        if (!queue_.empty()) {
            frame = std::move(queue_.front());
            queue_.pop_front();
            queued_bytes_ -= frame.size();
            datagram = true;
            co_return ok_status();
        }
        // Set under the same lock that showed the queue empty, so a sender that comes later sees
        // it and posts a wake-up. The strand is not given up before async_wait() starts, so that
        // wake-up can't run too early and be lost.
        writer_waiting_ = true;
        lock.unlock();
        wake_.expires_at(Clock::time_point::max());
        co_await wake_.async_wait(nothrow);  // send(), a Pong or close() cancels the wait
        const auto cs = co_await asio::this_coro::cancellation_state;
        if (cancelled(cs) || closed_) co_return Error("relay client closed");
    }
}

// Counts the frame as gone before waking the waiters, who compare that count with their target.
// The frame may be moved into the spares, so the caller must not rely on its contents afterwards.
void RelayClient::datagram_left(std::vector<std::uint8_t>& frame) {
    left_frames_.fetch_add(1, std::memory_order_relaxed);
    if (written_waiters_ > 0) notify_state();
    std::lock_guard lock(mutex_);
    if (spare_.size() < kSpareFrames) spare_.push_back(std::move(frame));
}

template <class WsStream>
asio::awaitable<Status> RelayClient::write_loop(WsStream& ws) {
    co_await asio::this_coro::throw_if_cancelled(false);
    CloseOnExit<WsStream> guard{ws};
    std::vector<std::uint8_t> frame;
    bool datagram = false;
    for (;;) {
        auto next = co_await next_frame(frame, datagram);
        if (!next) co_return next;
        auto [ec, n] = co_await ws.async_write(asio::buffer(frame), nothrow);
        if (ec) {
            // A frame that failed to go out was already popped, so drop_queue() will not count it;
            // it is counted as gone here but not as sent.
            if (datagram) left_frames_.fetch_add(1, std::memory_order_relaxed);
            co_return net_error("cannot write to " + config_.url, ec);
        }
        if (datagram) {
            sent_.fetch_add(1, std::memory_order_relaxed);
            datagram_left(frame);
        }
        // datagram_left() may have moved the vector away; clearing it gives it a known state
        // again.
        frame.clear();
    }
}

// With an idle timeout of 10 s it looks once a second, asks for a Ping after 5 s of silence and
// ends the connection after 10 s. With 40 ms the quarter would be 10 ms, so the tick is raised to
// 20 ms.
asio::awaitable<Status> RelayClient::watchdog() {
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto idle = config_.idle_timeout;
    const auto tick = std::clamp<std::chrono::milliseconds>(idle / 4, std::chrono::milliseconds(20),
                                                            std::chrono::milliseconds(1'000));
    asio::steady_timer timer(strand_);
    std::uint64_t ping_counter = 0;
    for (;;) {
        timer.expires_after(tick);
        co_await timer.async_wait(nothrow);
        const auto cs = co_await asio::this_coro::cancellation_state;
        if (cancelled(cs) || closed_) {
            co_return Error("relay client closed");
        }
        const auto now = Clock::now();
        if (now - last_rx_ >= idle) {
            co_return Error("relay " + config_.url + " silent for " + std::to_string(idle.count()) + " ms");
        }
        // Taking the later of the two times spaces the Pings half a timeout apart while the relay
        // stays silent, instead of sending one on each tick.
        if (now - std::max(last_rx_, last_ping_) >= idle / 2) {
            PingData data{};
            ++ping_counter;
            // The counter is written low byte first, so 258 starts with 02 01. The read loop does
            // not compare the echo; the arrival of the Pong alone refreshes last_rx_.
            for (std::size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<std::uint8_t>(ping_counter >> (8 * i));
            push_control(encode_ping(FrameType::Ping, data));
            last_ping_ = now;
        }
    }
}

}  // namespace orvik::transport::relay
