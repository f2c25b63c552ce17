#pragma once
// Everything the host does with one incoming connection: admission, the access exchange on its
// first stream, then every stream relayed to the gateway.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/time.hpp"
#include "host/credential_store.hpp"
#include "host/limits.hpp"
#include "host/pending_access.hpp"
#include "transport/endpoint.hpp"

namespace orvik::host {

// A connection granted access, and the credential that opened it.
struct GrantedAccess {
    std::uint64_t serial = 0;
    std::string credential_id;
};

// The live connections, so that shutdown, revocation and admission can close them. Safe from any
// thread.
class ConnectionRegistry {
public:
    void add(std::uint64_t serial, transport::Connection connection);
    void remove(std::uint64_t serial);
    void grant(std::uint64_t serial, std::string credential_id);
    // Forgets the grant, so a connection being closed for it is not named twice.
    void withdraw(std::uint64_t serial);
    std::vector<GrantedAccess> granted() const;
    void close(std::uint64_t serial, std::uint64_t code, std::string_view reason);
    void close_all(std::uint64_t code, std::string_view reason);

private:
    struct Entry {
        transport::Connection connection;
        std::optional<std::string> credential_id;  // set once granted
    };
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Entry> live_;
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
    PendingAccess pending{kPendingPerSource, kPendingTotal};
    // The time credentials are judged by, and how often granted ones are looked at again. Only
    // unit tests set their own, to move expiry without waiting for it.
    std::function<std::uint64_t()> unix_now = unix_seconds_now;
    std::chrono::milliseconds access_recheck = kAccessRecheck;
};

// Serves `connection` until it is gone. Run it on a strand of its own: everything it spawns shares
// that executor. Never throws.
boost::asio::awaitable<void> serve_connection(transport::Connection connection, std::uint64_t serial,
                                              std::shared_ptr<HostContext> context);

}  // namespace orvik::host
