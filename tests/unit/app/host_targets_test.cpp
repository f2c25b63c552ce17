/*
 * Runs two tables against the rules that decide where a web view may go. The first passes a
 * target's scheme, host and port, with the port of the live proxy if there is one, to
 * host_request_allowed. The second passes host spellings to is_local_machine_host, which has to
 * see through number formats, letter case and IPv6 forms. The tables share no state, and a failing
 * row prints its own label or host.
 */
#include <gtest/gtest.h>

#include "app/host_targets.hpp"

namespace orvik::app {
namespace {

// Scheme, host and port must match together; being on this machine is not enough. The localhost
// row is refused although its port is the live one, and inline data needs no port at all.
TEST(HostTargets, AHostsPageReachesItsLiveProxyOnly) {
    constexpr std::uint16_t kLive = 8088;
    struct Case {
        const char* what;
        TargetParts target;
        std::optional<std::uint16_t> live;
        bool allowed;
    };
    // The live port is the only thing that changes between the first row and the two ended or
    // reconnected rows: the same target is allowed with 8088 live, and refused with none or with
    // 8089.
    const Case cases[] = {
        {"its own proxy", {"http", "127.0.0.1", kLive}, kLive, true},
        {"its WebSocket", {"ws", "127.0.0.1", kLive}, kLive, true},
        {"an inline image", {"data", "", std::nullopt}, kLive, true},
        // The host's session ended: its old port may be another host's now.
        {"after its session ended", {"http", "127.0.0.1", kLive}, std::nullopt, false},
        {"after a reconnect on another port", {"http", "127.0.0.1", kLive}, kLive + 1, false},
        {"another host's proxy", {"http", "127.0.0.1", kLive + 1}, kLive, false},
        {"the same port by another name", {"http", "localhost", kLive}, kLive, false},
        {"https at the port", {"https", "127.0.0.1", kLive}, kLive, false},
        {"the default port", {"http", "127.0.0.1", std::nullopt}, kLive, false},
        {"the internet", {"https", "example.org", std::nullopt}, kLive, false},
        {"a LAN address", {"http", "192.168.1.10", kLive}, kLive, false},
        {"our own pages", {"orvik-ui", "remote", std::nullopt}, kLive, false},
        {"a file", {"file", "", std::nullopt}, kLive, false},
    };
    for (const auto& c : cases) EXPECT_EQ(host_request_allowed(c.target, c.live), c.allowed) << c.what;
}

TEST(HostTargets, EveryFormOfThisMachineIsLocal) {
    // Shortened and numeric forms count too. 2130706433 is 127 * 2^24 + 1, the same 32-bit number
    // as 0x7f000001; 0177 is octal for 127; in 127.1 the last part fills the remaining three
    // bytes.
    const char* local[] = {
        "127.0.0.1",
        "127.1.2.3",
        "127.255.255.254",
        "127.1",
        "2130706433",
        "0x7f000001",
        "0177.0.0.1",
        "0x7F.1",
        "localhost",
        "LocalHost",
        "localhost.",
        "app.localhost",
        "a.b.LOCALHOST.",
        "[::1]",
        "[0:0:0:0:0:0:0:1]",
        "[::]",
        "::1",
        "[::ffff:127.0.0.1]",
        "[::ffff:7f00:1]",
        "[::127.0.0.1]",
        "0.0.0.0",
        "0",
        "0x0",
    };
    for (const char* host : local) EXPECT_TRUE(is_local_machine_host(host)) << host;
    // Near misses. 4294967296 is 2^32, one more than 32 bits hold, so it must not wrap to zero;
    // 256 does not fit a byte; 08 is not valid octal. The names show that localhost counts only as
    // the last whole label.
    const char* elsewhere[] = {
        "example.org",
        "128.0.0.1",
        "126.255.255.255",
        "10.0.0.1",
        "192.168.1.1",
        "1.0.0.127",
        "localhost.example.org",
        "notlocalhost",
        "127.0.0.1.example.org",
        "[::2]",
        "[2001:db8::1]",
        "[::ffff:10.0.0.1]",
        "[fe80::1]",
        "[1::]",
        "4294967296",
        "127.0.0.256",
        "08.0.0.1",
        "",
        "[]",
        ".",
    };
    for (const char* host : elsewhere) EXPECT_FALSE(is_local_machine_host(host)) << host;
}

}  // namespace
}  // namespace orvik::app
