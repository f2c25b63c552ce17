// Our QUIC transport across orvik-linkemu between two network namespaces: orvik-peer serving in
// one, dialling from the other, over a slow, lossy link. The same link TCP crosses in
// link_netns_test.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../paths/paths_harness.hpp"
#include "support/emulated_link.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace orvik::test {
namespace {

TEST(QuicOverTheLink, AnEchoTransferCrossesASlowLossyLinkByteExact) {
    if (auto why = NetnsLab::unavailable_reason()) GTEST_SKIP() << *why;
    NetnsLab lab;
    const auto viewer = lab.add_namespace("viewer");
    const auto host = lab.add_namespace("host");
    EmulatedLink link(viewer, host, {.figures = "rate=20mbit,rtt=40ms,loss=1%", .seed = 4});
    const auto in = [&lab](const std::string& ns) -> Spawner {
        return [&lab, ns](std::vector<std::string> argv, ChildOptions options) {
            return lab.spawn(ns, std::move(argv), std::move(options));
        };
    };

    TempDir keys;
    auto server = start_serving_peer(in(host), {"--key-file", (keys.path() / "server").string(), "--bind",
                                                link.address_b() + ":0", "--no-candidates"});
    const std::string direct = link.address_b() + ":" + std::to_string(server.port);
    auto dial = start_dialling_peer(in(viewer), server.node,
                                    {"--direct", direct, "--no-candidates", "--no-observed", "--bytes",
                                     std::to_string(4u << 20), "--connect-timeout-ms", "30000"});
    const auto status = dial->wait(90s);
    ASSERT_TRUE(status) << "dial still running" << transcript(*dial);
    EXPECT_TRUE(status->exited && status->code == 0) << transcript(*dial);
    EXPECT_EQ(lines_starting(*dial, "transfer ok "), std::vector<std::string>{std::to_string(4u << 20)})
        << transcript(*dial);
    EXPECT_EQ(lines_starting(*dial, "path "), std::vector<std::string>{"direct " + direct})
        << transcript(*dial);
    EXPECT_EQ(stop_child(*server.process).code, 0);

    // The echo went both ways through the link, and the link did lose some of it.
    const auto s = link.stop();
    EXPECT_GT(s.a_to_b.bytes_out, 4u << 20);
    EXPECT_GT(s.b_to_a.bytes_out, 4u << 20);
    EXPECT_GT(s.a_to_b.dropped.at("loss") + s.b_to_a.dropped.at("loss"), 0u);
}

}  // namespace
}  // namespace orvik::test
