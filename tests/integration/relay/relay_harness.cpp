/*
 * Gives the tests a relay to talk to and three ways of doing so: the library's RelayClient, single
 * HTTP requests, and a WebSocket driven frame by frame. RelayProcess comes first, because the port
 * it reads from the child's output is what the other helpers connect to. Library clients deliver
 * on runtime threads into an Inbox, which the test thread polls or waits on under a mutex.
 * RawClient runs its own io_context on the calling thread, so it needs no runtime. Setup failures
 * and raw read errors are thrown, while the waiting helpers report a timeout as false.
 */
#include "relay_harness.hpp"

#include <sys/socket.h>

#include <future>
#include <sstream>
#include <stdexcept>

#include <sodium.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace orvik::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace transport::relay;

#ifndef ORVIK_RELAY_BIN
#error "ORVIK_RELAY_BIN must name the orvik-relay executable"
#endif

// sodium_init() returns 1 when the library is already initialised, so only a negative value is a
// failure and each Keypair may call it again.
Keypair::Keypair() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    crypto_sign_keypair(public_key.data(), secret_key.data());
}

std::array<std::uint8_t, 64> Keypair::sign(std::span<const std::uint8_t> message) const {
    std::array<std::uint8_t, 64> sig;
    // A detached signature has a fixed length of 64 bytes, so the length output can be null.
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_key.data());
    return sig;
}

SignFn Keypair::signer() const {
    // Captures a copy of the key pair, so the signer stays usable after a temporary Keypair is
    // gone.
    return [key = *this](std::span<const std::uint8_t> message) { return key.sign(message); };
}

RelayProcess::RelayProcess(std::vector<std::string> extra_args, std::uint16_t port) {
    std::vector<std::string> argv{ORVIK_RELAY_BIN, "--listen", "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    process_ = std::make_unique<ChildProcess>(argv, ChildOptions{{}, "relay", true});
    // With port 0 the real port is known only from this line, so the constructor blocks until it
    // appears or 10 s have passed.
    const auto line = process_->wait_for_line("listen ", 10s);
    if (!line) throw std::runtime_error("orvik-relay did not report its address: " + process_->stderr_text());
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
}

std::string RelayProcess::url(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
}

std::optional<ExitStatus> RelayProcess::stop() {
    process_->terminate();
    return process_->wait(10s);
}

// The handler keeps a plain pointer to this Inbox, which must therefore outlive any client that
// may still call it. The payload is only a view, so its bytes are copied before the handler
// returns.
RelayClient::DatagramHandler Inbox::handler() {
    return [this](const NodeId& from, std::span<const std::uint8_t> payload) {
        std::lock_guard lock(mutex_);
        items_.push_back({from, {payload.begin(), payload.end()}});
        changed_.notify_all();
    };
}

// Counts everything received so far, not just new arrivals. Items are never removed, so once the
// count is reached later calls return at once.
bool Inbox::wait_for(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return items_.size() >= count; });
}

// Returns a copy, so the caller can index it while the handler keeps appending.
std::vector<Datagram> Inbox::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

std::size_t Inbox::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

// Returns a started client that need not be connected yet; wait_connected() covers that. The inbox
// handler is installed before start(), and the inbox must outlive the client's callbacks.
std::shared_ptr<RelayClient> make_client(Runtime& rt, const std::string& url, const Keypair& key,
                                         Inbox& inbox, ClientOptions options) {
    RelayClientConfig config;
    config.url = url;
    config.node_id = key.public_key;
    config.sign = key.signer();
    config.extra_ca_file = options.extra_ca_file;
    config.backoff_max = options.backoff_max;
    config.carrier = options.carrier;
    if (options.udp_head_start) config.udp_head_start = *options.udp_head_start;
    auto client = RelayClient::create(rt.executor(), std::move(config));
    if (!client) throw std::runtime_error(client.error().text());
    (*client)->on_datagram(inbox.handler());
    (*client)->start();
    return *client;
}

// Blocks the calling thread on a future while the coroutine runs on the runtime, so it must be
// called from outside the runtime's own threads.
bool wait_connected(Runtime& rt, const std::shared_ptr<RelayClient>& client,
                    std::chrono::milliseconds timeout) {
    using namespace asio::experimental::awaitable_operators;
    auto done = asio::co_spawn(
        rt.executor(),
        [client, timeout]() -> asio::awaitable<bool> {
            asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
            auto r = co_await (client->wait_connected() || timer.async_wait(asio::use_awaitable));
            // Index 0 means the wait finished before the timer. It can also finish with an error,
            // for instance when the client is closed, hence the check of ok().
            co_return r.index() == 0 && std::get<0>(r).ok();
        },
        asio::use_future);
    return done.get();
}

bool deliver(RelayClient& sender, const NodeId& from, const NodeId& to, Inbox& inbox,
             const std::vector<std::uint8_t>& payload, std::chrono::milliseconds timeout) {
    // With 3 items already present, this waits for a fourth and compares items()[3]. The first
    // arrival decides the result, so nothing else should be sending to this inbox meanwhile.
    const auto before = inbox.size();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // The result is ignored because a send may fail during a reconnect; the loop tries again
        // every 200 ms.
        sender.send(to, payload);
        if (inbox.wait_for(before + 1, 200ms)) {
            const auto got = inbox.items()[before];
            return got.from == from && got.bytes == payload;
        }
    }
    return false;
}

HttpAnswer http_get(std::uint16_t port, const std::string& target) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return {static_cast<int>(res.result_int()), res.body()};
}

// The name must match in full, labels included. For "orvik_relay_authenticated 2" the last space
// is at 25, the length of the wanted name, and the value is 2.
long long metric(std::uint16_t port, const std::string& name) {
    std::istringstream in(http_get(port, "/metrics").body);
    const std::string wanted = "orvik_relay_" + name;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.front() == '#') continue;
        const auto space = line.rfind(' ');
        if (space != std::string::npos && line.compare(0, space, wanted) == 0 && space == wanted.size()) {
            return std::stoll(line.substr(space + 1));
        }
    }
    return -1;
}

RawClient::RawClient(std::uint16_t port, int receive_buffer) : ws_(io_), port_(port) {
    auto& socket = ws_.next_layer();
    socket.open(tcp::v4());
    // Set between open() and connect(), because TCP settles its window scaling during the
    // handshake.
    if (receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.binary(true);
    ws_.read_message_max(1 << 20);
}

std::string RawClient::host_header() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void RawClient::upgrade(std::optional<std::string> host) {
    ws_.handshake(host ? *host : host_header(), "/relay");
}

// Runs an asynchronous read for a limited time, which a blocking read could not do. A timeout
// closes the socket, so the client cannot be used afterwards.
std::vector<std::uint8_t> RawClient::read(std::chrono::milliseconds timeout) {
    beast::flat_buffer buffer;
    boost::system::error_code result;
    bool done = false;
    ws_.async_read(buffer, [&](const boost::system::error_code& ec, std::size_t) {
        result = ec;
        done = true;
    });
    // The context stops when it runs out of work, so without restart() a second read would return
    // immediately.
    io_.restart();
    io_.run_for(timeout);
    if (!done) {
        // The pending handler refers to locals of this call. Closing the socket makes it complete,
        // and run() lets it finish before they go out of scope.
        ws_.next_layer().close();
        io_.restart();
        io_.run();
        throw std::runtime_error("no frame within " + std::to_string(timeout.count()) + " ms");
    }
    if (result) throw boost::system::system_error(result);
    const auto* p = static_cast<const std::uint8_t*>(buffer.data().data());
    return {p, p + buffer.size()};
}

void RawClient::write(const std::vector<std::uint8_t>& frame) {
    ws_.write(asio::buffer(frame));
}

// Does the upgrade itself, so call it on a fresh client. The signature covers the challenge and
// the same host text the upgrade sent. The reply is returned unchecked, so callers test its frame
// type.
std::vector<std::uint8_t> RawClient::authenticate(const Keypair& key) {
    upgrade();
    auto challenge = decode_challenge(read());
    if (!challenge) throw std::runtime_error(challenge.error().text());
    write(encode_auth(Auth{key.public_key, key.sign(auth_message(*challenge, {}, host_header()))}));
    return read();
}

bool RawClient::wait_closed(std::chrono::milliseconds timeout) {
    // One deadline covers all frames, so a relay that keeps sending cannot extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        // system_error derives from runtime_error, so it has to be caught first; otherwise a
        // closed connection would count as a timeout.
        try {
            read(left);
        } catch (const boost::system::system_error&) {
            return true;  // the server closed or reset the connection
        } catch (const std::runtime_error&) {
            return false;  // timeout
        }
    }
}

}  // namespace orvik::test
