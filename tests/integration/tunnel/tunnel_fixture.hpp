#pragma once
// The viewer side driven directly through the tunnel functions, against a real orvik-host.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "support/async_run.hpp"
#include "support/host_fixture.hpp"
#include "support/log_reader.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/host_link.hpp"
#include "tunnel/pairing_code.hpp"

namespace orvik::test {

class TunnelFixture : public ::testing::Test {
protected:
    explicit TunnelFixture(HostOptions options = {}) : host_(std::move(options)) {}

    void SetUp() override {
        auto endpoint = tunnel::build_endpoint(runtime_.network_executor(), false);  // as the front ends do
        ASSERT_TRUE(endpoint.ok()) << endpoint.error().text();
        endpoint_ = *endpoint;
        link_ = make_link(credential());
    }
    void TearDown() override {
        if (auto connection = link_ ? link_->take_connection() : std::nullopt)
            connection->close(0, "test over");
        if (endpoint_) endpoint_->close();
    }

    std::string credential() const { return tunnel::parse_pairing_code(host_.pairing_code()).value().t; }

    // A link that knows the host's loopback address, as a LAN beacon would have told it.
    std::shared_ptr<tunnel::HostLink> make_link(const std::string& credential) {
        transport::NodeAddr address;
        address.id = tunnel::decode_host_node_id(host_.node_id()).value();
        address.direct.push_back(host_.address());
        return std::make_shared<tunnel::HostLink>(runtime_.executor(), credential, std::move(address));
    }

    // Lines of the viewer's event log, without their timestamps.
    std::vector<std::string> log_texts() const { return event_log_texts(sandbox_.app_dir()); }
    std::size_t log_count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& t : log_texts()) n += t.starts_with(prefix) ? 1 : 0;
        return n;
    }

    AppDataSandbox sandbox_;
    Runtime runtime_{2};
    HostFixture host_;
    tunnel::EndpointPtr endpoint_;
    std::shared_ptr<tunnel::HostLink> link_;
};

}  // namespace orvik::test
