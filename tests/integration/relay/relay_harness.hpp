#pragma once
// Helpers for relay tests: a relay process, keys, an inbox for received datagrams, and a hand-driven
// WebSocket client for the misbehaving cases.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/runtime.hpp"
#include "support/process.hpp"
#include "transport/relay/relay_client.hpp"

namespace orvik::test {

using transport::relay::NodeId;
using namespace std::chrono_literals;

struct Keypair {
    Keypair();
    NodeId public_key{};
    std::array<std::uint8_t, 64> secret_key{};
    std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;
    transport::relay::SignFn signer() const;
};

// An orvik-relay child process on 127.0.0.1.
class RelayProcess {
public:
    // port 0 lets the relay choose.
    explicit RelayProcess(std::vector<std::string> extra_args = {}, std::uint16_t port = 0);
    std::uint16_t port() const { return port_; }
    std::string url(const char* scheme = "http") const;
    ChildProcess& process() { return *process_; }
    // SIGTERM and wait; returns the exit status.
    std::optional<ExitStatus> stop();

private:
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t port_ = 0;
};

struct Datagram {
    NodeId from;
    std::vector<std::uint8_t> bytes;
};

// Collects what a RelayClient delivers; safe from the client's strand.
class Inbox {
public:
    transport::relay::RelayClient::DatagramHandler handler();
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout);
    std::vector<Datagram> items() const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Datagram> items_;
};

struct ClientOptions {
    std::optional<std::filesystem::path> extra_ca_file;
    std::chrono::milliseconds backoff_max{1'000};
    // The WebSocket cases were written for the TCP carrier; the UDP ones ask for theirs.
    transport::RelayCarrier carrier = transport::RelayCarrier::Tcp;
    std::optional<std::chrono::milliseconds> udp_head_start;  // the client's default when empty
};

std::shared_ptr<transport::relay::RelayClient> make_client(Runtime& rt, const std::string& url,
                                                           const Keypair& key, Inbox& inbox,
                                                           ClientOptions options = {});
// Waits for the client's connection, racing wait_connected() against a timer.
bool wait_connected(Runtime& rt, const std::shared_ptr<transport::relay::RelayClient>& client,
                    std::chrono::milliseconds timeout);
// Sends until the inbox holds one more datagram (the first send may race a reconnect); true when it
// arrived byte-exact from `from`.
bool deliver(transport::relay::RelayClient& sender, const NodeId& from, const NodeId& to, Inbox& inbox,
             const std::vector<std::uint8_t>& payload, std::chrono::milliseconds timeout = 10s);

struct HttpAnswer {
    int status = 0;
    std::string body;
};
HttpAnswer http_get(std::uint16_t port, const std::string& target);
// Reads one counter from /metrics; -1 when it is missing.
long long metric(std::uint16_t port, const std::string& name);

// A synchronous WebSocket client that does exactly what a test tells it, with a receive timeout.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, int receive_buffer = 0);
    // The WebSocket upgrade with the given Host header (default 127.0.0.1:port).
    void upgrade(std::optional<std::string> host = std::nullopt);
    std::vector<std::uint8_t> read(std::chrono::milliseconds timeout = 5s);  // throws on error or timeout
    void write(const std::vector<std::uint8_t>& frame);
    // Upgrade, read the challenge and answer it with a correct Auth; returns the Welcome frame.
    std::vector<std::uint8_t> authenticate(const Keypair& key);
    // Reads (and ignores) frames until the server ends the connection; false when it is still open
    // after the timeout.
    bool wait_closed(std::chrono::milliseconds timeout);
    std::string host_header() const;

private:
    void set_receive_timeout(std::chrono::milliseconds timeout);

    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    std::uint16_t port_;
};

}  // namespace orvik::test
