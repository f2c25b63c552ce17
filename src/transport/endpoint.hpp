#pragma once
// The peer-to-peer QUIC endpoint; its connections and streams are in connection.hpp.
//
// Every endpoint runs its sockets and all of its connections on one strand of the executor it is
// bound with. The handles may be used from any executor and thread: each operation hops to
// that strand and completes on the caller's executor. Every awaitable honours per-operation
// cancellation (e.g. `co_await (stream.read_some(buf) || timer.async_wait(use_awaitable))`).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/error.hpp"
#include "transport/connection.hpp"
#include "transport/identity.hpp"
#include "transport/node_id.hpp"
#include "transport/types.hpp"

namespace orvik::transport {

class Endpoint {
public:
    // Opens the sockets (see EndpointConfig) and starts receiving.
    static Result<std::shared_ptr<Endpoint>> bind(boost::asio::any_io_executor executor,
                                                  EndpointConfig config);
    ~Endpoint();  // closes, like close()
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // Dials the peer whose key is addr.id over one of its known addresses; the TLS handshake
    // proves the key. With no usable address it waits until add_node_addr supplies one; an
    // unanswered attempt is started over. Runs until it succeeds, fails for good (wrong key,
    // protocol refused, endpoint closed) or is cancelled; a cancelled connect releases everything.
    awaitable<Result<Connection>> connect(NodeAddr addr, std::string alpn);
    // The next incoming connection (accept_incoming must be set).
    awaitable<Result<Connection>> accept();
    // Merges addresses into the address book; wakes connects waiting for this node.
    void add_node_addr(const NodeAddr& addr);
    // Bound socket addresses (port filled in).
    std::vector<boost::asio::ip::udp::endpoint> local_endpoints() const;
    const NodeId& node_id() const;
    // Closes every connection (code 0, "endpoint closed") and the sockets. Idempotent.
    void close();
    awaitable<EndpointStats> stats();
    // The executor that serialises the endpoint's own work. A coroutine started on it reaches
    // its streams without a thread hop per operation: right for copy loops that move bulk data.
    boost::asio::any_io_executor executor() const;

private:
    explicit Endpoint(std::shared_ptr<detail::EndpointCore> core);
    std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace orvik::transport
