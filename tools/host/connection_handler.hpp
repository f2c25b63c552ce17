#pragma once
// Everything the host does with one incoming connection: the access exchange on its first stream,
// then every stream relayed to the gateway.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "host/credential_store.hpp"
#include "transport/endpoint.hpp"

namespace orvik::host {

// The live connections, so that shutdown can close them. Safe from any thread.
class ConnectionRegistry {
public:
    void add(std::uint64_t serial, transport::Connection connection);
    void remove(std::uint64_t serial);
    void close_all(std::uint64_t code, std::string_view reason);

private:
    std::mutex mutex_;
    std::map<std::uint64_t, transport::Connection> live_;
};

struct HostContext {
    HostContext(CredentialStore store, boost::asio::ip::tcp::endpoint gw, std::chrono::milliseconds timeout)
        : credentials(std::move(store)), gateway(gw), auth_timeout(timeout) {}

    CredentialStore credentials;
    boost::asio::ip::tcp::endpoint gateway;
    std::chrono::milliseconds auth_timeout{10'000};
    // A refused connection waits this long at most for its reply to be acknowledged, then lingers
    // for the viewer to read it before the close.
    std::chrono::milliseconds refusal_grace{2'000};
    std::chrono::milliseconds refusal_linger{500};
    ConnectionRegistry connections;
};

// Serves `connection` until it is gone. Run it on a strand of its own: everything it spawns shares
// that executor. Never throws.
boost::asio::awaitable<void> serve_connection(transport::Connection connection, std::uint64_t serial,
                                              std::shared_ptr<HostContext> context);

}  // namespace orvik::host
