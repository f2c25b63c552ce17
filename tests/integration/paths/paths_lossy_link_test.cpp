// Two orvik-peer processes on loopback with orvik-linkemu (UDP) between them and no relay: the handshake
// and a transfer survive loss.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "paths_harness.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#ifndef ORVIK_LINKEMU_BIN
#error "ORVIK_LINKEMU_BIN must name the orvik-linkemu executable"
#endif

namespace orvik::test {
namespace {

struct LossCase {
    const char* name;
    std::vector<std::string> link;  // orvik-linkemu's link options
    std::uint64_t bytes;
};

void PrintTo(const LossCase& c, std::ostream* out) {
    *out << c.name;
}

class PathThroughLossyLink : public ::testing::TestWithParam<LossCase> {};

TEST_P(PathThroughLossyLink, ConnectsDirectlyAndEchoesByteExact) {
    const auto& c = GetParam();
    TempDir keys;
    auto server = start_serving_peer(spawn_here(), {"--key-file", (keys.path() / "server").string(), "--bind",
                                                    "127.0.0.1:0", "--no-candidates"});

    std::vector<std::string> argv{ORVIK_LINKEMU_BIN, "udp", "--listen", "127.0.0.1:0", "--forward"};
    argv.push_back("127.0.0.1:" + std::to_string(server.port));
    argv.insert(argv.end(), c.link.begin(), c.link.end());
    ChildProcess link(argv, ChildOptions{{}, "linkemu", true});
    const auto listen = link.wait_for_line("listen ", 10s);
    ASSERT_TRUE(listen) << link.stderr_text();

    auto dial = start_dialling_peer(spawn_here(), server.node,
                                    {"--direct", *listen, "--no-candidates", "--no-observed", "--bytes",
                                     std::to_string(c.bytes), "--connect-timeout-ms", "30000"});
    const auto status = dial->wait(90s);
    ASSERT_TRUE(status) << "dial still running" << transcript(*dial);
    EXPECT_TRUE(status->exited && status->code == 0) << transcript(*dial);
    EXPECT_EQ(lines_starting(*dial, "transfer ok "), std::vector<std::string>{std::to_string(c.bytes)})
        << transcript(*dial);
    EXPECT_EQ(lines_starting(*dial, "path "), std::vector<std::string>{"direct " + *listen})
        << transcript(*dial);
    EXPECT_TRUE(lines_starting(*dial, "closed ").empty()) << transcript(*dial);

    EXPECT_EQ(stop_child(*server.process).code, 0);
    EXPECT_EQ(lines_starting(*server.process, "accepted ").size(), 1u) << transcript(*server.process);
}

INSTANTIATE_TEST_SUITE_P(
    Loss, PathThroughLossyLink,
    ::testing::Values(
        LossCase{"Random2Percent", {"--link", "loss=2%", "--seed", "11"}, 8u << 20},
        // About 30 % of all datagrams, in runs of four on average, from the handshake's first flight
        // on (connecting takes seconds); the rest of the run keeps losing.
        LossCase{"Bursts30PercentOnTheHandshake", {"--link", "loss=30%,burst=4", "--seed", "5"}, 16u << 10},
        // Nothing gets through for the first 1.5 s, so the first handshake attempt is lost whole.
        LossCase{
            "HandshakeBlackholed", {"--blackhole-after-ms", "0", "--blackhole-for-ms", "1500"}, 1u << 20}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvik::test
