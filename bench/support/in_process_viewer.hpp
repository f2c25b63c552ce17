#pragma once
// The viewer side of a bench in this process: endpoint, host link and the local proxy in front of
// an orvik-host fixture, dialled on its direct address.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/runtime.hpp"
#include "support/host_fixture.hpp"
#include "support/process.hpp"
#include "tunnel/host_link.hpp"
#include "tunnel/local_proxy.hpp"
#include "tunnel/pairing_code.hpp"

namespace orvik::bench {

class InProcessViewer {
public:
    ~InProcessViewer() {
        if (stop_) stop_->trigger();
        if (link_) {
            if (auto connection = link_->take_connection()) connection->close(0, "bench over");
        }
        if (endpoint_) endpoint_->close();
        // The close rides the runtime's threads: give it a moment before they stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        runtime_.stop();
    }

    // Empty on success, else the reason.
    std::string start(test::HostFixture& host) {
        auto endpoint = tunnel::build_endpoint(runtime_.network_executor(), true);
        if (!endpoint.ok()) return endpoint.error().text();
        endpoint_ = *endpoint;
        auto payload = tunnel::parse_pairing_code(host.pairing_code());
        if (!payload.ok()) return payload.error().text();
        auto id = tunnel::decode_host_node_id(host.node_id());
        if (!id.ok()) return id.error().text();
        transport::NodeAddr address;
        address.id = *id;
        address.direct.push_back(host.address());
        link_ = std::make_shared<tunnel::HostLink>(runtime_.executor(), payload->t, std::move(address));
        auto proxy = tunnel::bind_local_proxy(runtime_.network_executor(), test::free_tcp_port());
        if (!proxy.ok()) return proxy.error().text();
        port_ = proxy->port;
        stop_ = std::make_shared<StopSignal>(runtime_.executor());
        boost::asio::co_spawn(runtime_.network_executor(),
                              tunnel::run_proxy_listener(std::move(*proxy), link_, endpoint_, stop_),
                              boost::asio::detached);
        return {};
    }

    std::uint16_t port() const { return port_; }
    Runtime& runtime() { return runtime_; }
    const std::shared_ptr<tunnel::HostLink>& link() const { return link_; }

private:
    Runtime runtime_{2};
    tunnel::EndpointPtr endpoint_;
    std::shared_ptr<tunnel::HostLink> link_;
    std::shared_ptr<StopSignal> stop_;
    std::uint16_t port_ = 0;
};

}  // namespace orvik::bench
