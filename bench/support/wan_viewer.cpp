/*
 * Runs a viewer inside this process: it decodes a pairing code, connects to the host over the
 * chosen route, checks its health and puts a local proxy in front of the link. The calling thread
 * takes these steps in order, while the network work runs on a runtime the object owns. Link,
 * endpoint and stop signal are shared with the detached proxy coroutine. Teardown therefore
 * triggers the signal, closes connection and endpoint, and only then stops the runtime.
 */
#include "support/wan_viewer.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "support/async_run.hpp"
#include "support/process.hpp"
#include "tunnel/health_check.hpp"
#include "tunnel/local_proxy.hpp"
#include "tunnel/pairing_code.hpp"

namespace orvik::bench {

WanViewer::WanViewer() : runtime_(std::make_unique<Runtime>(2)) {}

WanViewer::~WanViewer() {
    // start() can return early at several steps, so each of these members may still be null.
    if (stop_) stop_->trigger();
    if (link_) {
        if (auto connection = link_->take_connection()) tunnel::close_host_connection(*connection);
    }
    if (endpoint_) endpoint_->close();
    // The close rides the runtime's threads: give it a moment before they stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    runtime_->stop();
}

std::string WanViewer::start(const WanTarget& target, const WanRoute& route) {
    auto payload = tunnel::parse_pairing_code(target.pairing_code);
    if (!payload.ok()) return payload.error().text();
    auto id = tunnel::decode_host_node_id(payload->n);
    if (!id.ok()) return id.error().text();
    // No candidates of ours either: a relayed session must not move to a direct path.
    tunnel::PathSettings paths;
    // An empty list is set on purpose: leaving the setting without a value would not say that
    // there are no candidates.
    paths.candidate_addresses.emplace();
    paths.offer_observed_address = false;
    if (!route.relay_carrier.empty()) {
        // An unknown carrier name ends the start before an endpoint is built; an empty one leaves
        // the default in place.
        const auto carrier = transport::parse_relay_carrier(route.relay_carrier);
        if (!carrier) return "no relay carrier " + route.relay_carrier;
        paths.relay_carrier = *carrier;
    }
    auto endpoint = tunnel::build_endpoint(runtime_->network_executor(), true, paths);
    if (!endpoint.ok()) return endpoint.error().text();
    endpoint_ = *endpoint;
    transport::NodeAddr address{.id = *id, .relay_urls = {}, .direct = {}};
    // Only one kind of address is filled in, so the connect starts with the requested route and
    // has no address for the other.
    if (route.relayed) {
        address.relay_urls.push_back(target.relay_url);
    } else {
        address.direct.push_back(target.direct);
    }
    link_ = std::make_shared<tunnel::HostLink>(runtime_->executor(), payload->t, std::move(address));
    // The lambda takes link and endpoint as parameters rather than captures: parameters are copied
    // into the coroutine's frame, while captures would live in the temporary closure. A failed
    // connect returns its error without trying the health check.
    auto connected = test::run_on(*runtime_,
                                  [](std::shared_ptr<tunnel::HostLink> link,
                                     tunnel::EndpointPtr endpoint) -> boost::asio::awaitable<Status> {
                                      auto c = co_await tunnel::connect_host(*link, endpoint);
                                      if (!c.ok()) co_return std::move(c).error();
                                      co_return co_await tunnel::check_host_health(*link, endpoint);
                                  }(link_, endpoint_));
    if (!connected.ok()) return connected.error().text();
    auto proxy = tunnel::bind_local_proxy(runtime_->network_executor(), test::free_tcp_port());
    if (!proxy.ok()) return proxy.error().text();
    // The port is read here because the proxy is moved into the listener below.
    port_ = proxy->port;
    stop_ = std::make_shared<StopSignal>(runtime_->executor());
    // Detached means that nothing waits for the listener or sees its result; the destructor asks
    // it to end through stop_. The coroutine holds its own shared references to the link and the
    // endpoint.
    boost::asio::co_spawn(runtime_->network_executor(),
                          tunnel::run_proxy_listener(std::move(*proxy), link_, endpoint_, stop_),
                          boost::asio::detached);
    return {};
}

}  // namespace orvik::bench
