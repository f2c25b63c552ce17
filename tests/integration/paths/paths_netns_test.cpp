// Relay and direct paths between real processes in network namespaces made by each test:
// orvik-relay in a middle namespace, orvik-peer on either side, on one link or behind NAT routers.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "paths_harness.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#ifndef ORVIK_RELAY_BIN
#error "ORVIK_RELAY_BIN must name the orvik-relay executable"
#endif

namespace orvik::test {
namespace {

constexpr const char* kRelayPort = "3340";
constexpr std::uint64_t kMiB = 1u << 20;

// Where things are in one scenario's namespaces.
struct Topology {
    std::string relay_ns;
    std::string relay_address;
    std::string client_ns;  // runs `orvik-peer dial`
    std::string client_address;
    std::string server_ns;  // runs `orvik-peer serve`
    std::string server_address;
    std::string server_public;  // the server's address as the client's side sees it
    std::vector<std::string> routers;
    std::string relay_url() const { return "http://" + relay_address + ":" + kRelayPort; }
};

// Position of the first stdout line starting with `prefix` at or after `from`; npos if none.
std::size_t line_index(const ChildProcess& child, std::string_view prefix, std::size_t from = 0) {
    const auto lines = child.stdout_lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].compare(0, prefix.size(), prefix) == 0) return i;
    }
    return std::string::npos;
}

class PathsInNamespaces : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = NetnsLab::unavailable_reason()) GTEST_SKIP() << *why;
        lab_ = std::make_unique<NetnsLab>();
    }

    Spawner in(const std::string& ns) {
        return [this, ns](std::vector<std::string> argv, ChildOptions options) {
            return lab_->spawn(ns, std::move(argv), std::move(options));
        };
    }

    // Each peer on its own link to the relay's namespace, which does not forward: the relay is
    // the only thing either peer can reach.
    Topology separate_links() {
        Topology t;
        t.relay_ns = lab_->add_namespace("relay");
        t.client_ns = lab_->add_namespace("client");
        t.server_ns = lab_->add_namespace("server");
        t.relay_address = "10.77.0.1";
        lab_->add_address(t.relay_ns, "lo", "10.77.0.1/32");
        lab_->connect(t.client_ns, "10.77.1.2/24", t.relay_ns, "10.77.1.1/24");
        lab_->connect(t.server_ns, "10.77.2.2/24", t.relay_ns, "10.77.2.1/24");
        lab_->add_route(t.client_ns, "10.77.0.1/32", "10.77.1.1");
        lab_->add_route(t.server_ns, "10.77.0.1/32", "10.77.2.1");
        t.client_address = "10.77.1.2";
        t.server_address = t.server_public = "10.77.2.2";
        return t;
    }

    // Both peers and the relay on one bridged segment.
    Topology one_link() {
        Topology t;
        t.relay_ns = lab_->add_namespace("lan");
        t.client_ns = lab_->add_namespace("client");
        t.server_ns = lab_->add_namespace("server");
        const auto bridge = lab_->add_bridge(t.relay_ns, "10.77.1.1/24");
        lab_->attach(t.relay_ns, bridge, t.client_ns, "10.77.1.2/24");
        lab_->attach(t.relay_ns, bridge, t.server_ns, "10.77.1.3/24");
        t.relay_address = "10.77.1.1";
        t.client_address = "10.77.1.2";
        t.server_address = t.server_public = "10.77.1.3";
        return t;
    }

    // Each peer in a home network behind its own masquerading router, with or without a firewall
    // that drops what arrives unasked; the routers and the relay share the public segment.
    Topology behind_nat(bool firewall) {
        Topology t;
        t.relay_ns = lab_->add_namespace("public");
        const auto nat_c = lab_->add_namespace("nat-client");
        const auto nat_s = lab_->add_namespace("nat-server");
        t.client_ns = lab_->add_namespace("client");
        t.server_ns = lab_->add_namespace("server");
        const auto bridge = lab_->add_bridge(t.relay_ns, "10.77.100.1/24");
        const auto wan_c = lab_->attach(t.relay_ns, bridge, nat_c, "10.77.100.2/24");
        const auto wan_s = lab_->attach(t.relay_ns, bridge, nat_s, "10.77.100.3/24");
        lab_->connect(t.client_ns, "10.77.11.2/24", nat_c, "10.77.11.1/24");
        lab_->connect(t.server_ns, "10.77.12.2/24", nat_s, "10.77.12.1/24");
        lab_->add_route(t.client_ns, "default", "10.77.11.1");
        lab_->add_route(t.server_ns, "default", "10.77.12.1");
        for (const auto& [router, wan] : {std::pair{nat_c, wan_c}, std::pair{nat_s, wan_s}}) {
            lab_->enable_forwarding(router);
            lab_->masquerade(router, wan);
            if (firewall) lab_->drop_unsolicited(router, wan);
        }
        t.relay_address = "10.77.100.1";
        t.client_address = "10.77.11.2";
        t.server_address = "10.77.12.2";
        t.server_public = "10.77.100.3";
        t.routers = {nat_c, nat_s};
        return t;
    }

    std::unique_ptr<ChildProcess> start_relay(const Topology& t) {
        auto relay =
            lab_->spawn(t.relay_ns, {ORVIK_RELAY_BIN, "--listen", t.relay_address + ":" + kRelayPort},
                        ChildOptions{{}, "relay", true});
        if (!relay->wait_for_line("listen ", 10s))
            throw std::runtime_error("orvik-relay did not start: " + relay->stderr_text());
        return relay;
    }

    // Peers bind their own address, or every address with `bind_any`.
    ServingPeer start_server(const Topology& t, bool bind_any = false) {
        return start_serving_peer(in(t.server_ns),
                                  {"--key-file", (keys_.path() / "server").string(), "--bind",
                                   (bind_any ? "0.0.0.0" : t.server_address) + ":0", "--relay", t.relay_url(),
                                   "--candidate", t.server_address});
    }

    std::unique_ptr<ChildProcess> start_client(const Topology& t, const ServingPeer& server,
                                               std::vector<std::string> extra, std::string label = "dial",
                                               bool bind_any = false) {
        std::vector<std::string> options{"--relay",     t.relay_url(),
                                         "--bind",      (bind_any ? "0.0.0.0" : t.client_address) + ":0",
                                         "--candidate", t.client_address};
        options.insert(options.end(), extra.begin(), extra.end());
        return start_dialling_peer(in(t.client_ns), server.node, options, std::move(label));
    }

    // The routers' connection tracking, for a failure message.
    std::string nat_state(const Topology& t) {
        std::string out;
        for (const auto& router : t.routers) {
            out += "\n--- " + router + " conntrack ---\n";
            try {
                out += lab_->run(router, {"/bin/cat", "/proc/net/nf_conntrack"});
            } catch (const std::exception& e) {
                out += e.what();
            }
        }
        return out;
    }

    // One sample of the relay's /metrics, read inside its namespace; -1 when the series is missing.
    double relay_metric(const Topology& t, const std::string& series) {
        const auto text = lab_->run(t.relay_ns, {"/usr/bin/curl", "-sS", t.relay_url() + "/metrics"});
        std::size_t at = 0;
        while (at < text.size()) {
            const auto end = std::min(text.find('\n', at), text.size());
            const std::string_view line(text.data() + at, end - at);
            if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
                line[series.size()] == ' ')
                return std::stod(std::string(line.substr(series.size() + 1)));
            at = end + 1;
        }
        return -1;
    }

    TempDir keys_;
    std::unique_ptr<NetnsLab> lab_;  // declared last: torn down first, after the test's processes
};

TEST_F(PathsInNamespaces, PeersThatReachOnlyTheRelayTalkThroughIt) {
    const auto t = separate_links();
    auto relay = start_relay(t);
    auto server = start_server(t);
    auto dial = start_client(t, server, {"--bytes", std::to_string(4 * kMiB), "--hold-ms", "3000"});

    const auto status = dial->wait(60s);
    ASSERT_TRUE(status) << "dial still running" << transcript(*dial);
    EXPECT_TRUE(status->exited && status->code == 0) << transcript(*dial);
    EXPECT_EQ(lines_starting(*dial, "transfer ok "), std::vector<std::string>{std::to_string(4 * kMiB)})
        << transcript(*dial);
    // Relay from the start to the end: the candidates offered cannot be reached.
    EXPECT_EQ(lines_starting(*dial, "path "), std::vector<std::string>{"relay " + t.relay_url()})
        << transcript(*dial);

    EXPECT_EQ(stop_child(*server.process).code, 0);
    EXPECT_EQ(lines_starting(*server.process, "path "), std::vector<std::string>{"relay " + t.relay_url()})
        << transcript(*server.process);
}

TEST_F(PathsInNamespaces, PeersThatReachOnlyTheRelayTalkOverItsUdpCarrier) {
    const auto t = separate_links();
    auto relay = start_relay(t);
    auto server = start_server(t);
    auto dial = start_client(t, server, {"--bytes", std::to_string(4 * kMiB), "--relay-carrier", "udp"});

    const auto status = dial->wait(60s);
    ASSERT_TRUE(status) << "dial still running" << transcript(*dial);
    EXPECT_TRUE(status->exited && status->code == 0) << transcript(*dial);
    EXPECT_EQ(lines_starting(*dial, "transfer ok "), std::vector<std::string>{std::to_string(4 * kMiB)})
        << transcript(*dial);
    EXPECT_EQ(lines_starting(*dial, "path "), std::vector<std::string>{"relay " + t.relay_url()})
        << transcript(*dial);

    // The server chose by itself (auto); both came over UDP and nothing crossed the TCP carrier. The
    // dialler's registration stays until it expires: UDP has no connection whose end the relay sees.
    EXPECT_EQ(relay_metric(t, "orvik_relay_registrations{carrier=\"udp\"}"), 2) << relay->stderr_text();
    EXPECT_EQ(relay_metric(t, "orvik_relay_registrations{carrier=\"tcp\"}"), 0);
    EXPECT_GT(relay_metric(t, "orvik_relay_carrier_received_total{carrier=\"udp\"}"), 4.0 * kMiB / 1500);
    EXPECT_GT(relay_metric(t, "orvik_relay_carrier_sent_total{carrier=\"udp\"}"), 4.0 * kMiB / 1500);
    EXPECT_EQ(relay_metric(t, "orvik_relay_carrier_received_total{carrier=\"tcp\"}"), 0);
    EXPECT_EQ(stop_child(*server.process).code, 0);
}

TEST_F(PathsInNamespaces, PeerWithoutUdpToTheRelayFallsBackToTcp) {
    const auto t = separate_links();
    auto relay = start_relay(t);
    auto server = start_server(t);
    lab_->block_udp(t.client_ns);
    auto dial = start_client(t, server, {"--bytes", std::to_string(2 * kMiB)});

    const auto status = dial->wait(60s);
    ASSERT_TRUE(status) << "dial still running" << transcript(*dial);
    EXPECT_TRUE(status->exited && status->code == 0) << transcript(*dial);
    EXPECT_EQ(lines_starting(*dial, "transfer ok "), std::vector<std::string>{std::to_string(2 * kMiB)})
        << transcript(*dial);

    // The client asked over UDP and heard nothing, then came by TCP; the server stayed on UDP, so
    // the relay carried the session across both carriers.
    EXPECT_EQ(relay_metric(t, "orvik_relay_registrations{carrier=\"udp\"}"), 1) << relay->stderr_text();
    EXPECT_GT(relay_metric(t, "orvik_relay_carrier_received_total{carrier=\"tcp\"}"), 0);
    EXPECT_GT(relay_metric(t, "orvik_relay_carrier_received_total{carrier=\"udp\"}"), 0);
    EXPECT_GT(relay_metric(t, "orvik_relay_udp_cookies_sent_total"), 0);
    EXPECT_EQ(stop_child(*server.process).code, 0);
}

TEST_F(PathsInNamespaces, PeerOnUdpFallsBackToTcpWhenUdpStopsAnswering) {
    const auto t = separate_links();
    auto relay = start_relay(t);
    auto server = start_server(t);
    // 8 MiB at 512 KiB/s: the transfer outlasts the carrier change.
    auto dial =
        start_client(t, server, {"--bytes", std::to_string(8 * kMiB), "--rate", std::to_string(kMiB / 2)});
    ASSERT_TRUE(wait_for_lines(*dial, "progress ", 1, 30s)) << transcript(*dial);
    ASSERT_EQ(relay_metric(t, "orvik_relay_registrations{carrier=\"udp\"}"), 2) << relay->stderr_text();

    lab_->block_udp(t.client_ns);
    const auto status = dial->wait(90s);
    ASSERT_TRUE(status) << "dial still running" << transcript(*dial);
    EXPECT_TRUE(status->exited && status->code == 0) << transcript(*dial);
    EXPECT_EQ(lines_starting(*dial, "transfer ok "), std::vector<std::string>{std::to_string(8 * kMiB)})
        << transcript(*dial);
    EXPECT_TRUE(lines_starting(*dial, "closed ").empty()) << transcript(*dial);
    EXPECT_GT(relay_metric(t, "orvik_relay_carrier_received_total{carrier=\"tcp\"}"), 0)
        << relay->stderr_text();
    EXPECT_EQ(stop_child(*server.process).code, 0);
}

TEST_F(PathsInNamespaces, PeersOnOneLinkStartOnTheRelayAndMoveToDirect) {
    const auto t = one_link();
    auto relay = start_relay(t);
    auto server = start_server(t);
    auto dial = start_client(t, server, {"--bytes", std::to_string(2 * kMiB), "--hold-ms", "60000"});
    const auto server_direct = "direct " + t.server_public + ":" + std::to_string(server.port);

    ASSERT_TRUE(wait_for_lines(*dial, "path direct ", 1, 20s)) << transcript(*dial);
    ASSERT_TRUE(wait_for_lines(*dial, "transfer ok ", 1, 30s)) << transcript(*dial);
    // It stays direct. A path that does not change prints nothing, so a short quiet period is the
    // only observable; a new path line ends it early.
    EXPECT_FALSE(wait_for_lines(*dial, "path ", lines_starting(*dial, "path ").size() + 1, 2s))
        << transcript(*dial);
    // The dial goes out through the relay while the direct address is validated beside it; when
    // validation wins the race the relay path is over before the connect returns.
    auto paths = lines_starting(*dial, "path ");
    if (paths.size() == 2) {
        EXPECT_EQ(paths.front(), "relay " + t.relay_url()) << transcript(*dial);
    }
    EXPECT_LE(paths.size(), 2u) << transcript(*dial);
    EXPECT_EQ(paths.back(), server_direct) << transcript(*dial);
    EXPECT_EQ(lines_starting(*dial, "transfer ok "), std::vector<std::string>{std::to_string(2 * kMiB)});

    const auto client_port = lines_starting(*dial, "listening ").at(0);
    const auto client_direct =
        "direct " + t.client_address + ":" + client_port.substr(client_port.rfind(':') + 1);
    ASSERT_TRUE(wait_for_lines(*server.process, "path direct ", 1, 10s)) << transcript(*server.process);
    EXPECT_EQ(lines_starting(*server.process, "path direct "),
              std::vector<std::string>{client_direct.substr(std::string("direct ").size())});

    EXPECT_EQ(stop_child(*dial).code, 0) << transcript(*dial);
    EXPECT_TRUE(lines_starting(*dial, "closed ").empty()) << transcript(*dial);
}

TEST_F(PathsInNamespaces, PeersBehindHomeRoutersPunchADirectPath) {
    const auto t = behind_nat(true);
    auto relay = start_relay(t);
    // Bound to their own private addresses: the address the relay observed is offered all the same.
    auto server = start_server(t);
    auto dial = start_client(t, server, {"--bytes", std::to_string(kMiB), "--hold-ms", "60000"}, "dial");

    ASSERT_TRUE(wait_for_lines(*dial, "transfer ok ", 1, 30s)) << transcript(*dial);
    for (const auto& p : lines_starting(*dial, "path ")) {
        if (p.starts_with("direct ")) break;
        EXPECT_EQ(p, "relay " + t.relay_url()) << transcript(*dial);  // nothing but the relay before
    }
    // The server's router keeps the server's UDP port when it is free, so the relay-observed
    // address with that port is what the client must reach.
    ASSERT_TRUE(wait_for_lines(*dial, "path direct ", 1, 20s)) << transcript(*dial) << nat_state(t);
    EXPECT_EQ(lines_starting(*dial, "path direct ").at(0),
              t.server_public + ":" + std::to_string(server.port))
        << transcript(*dial) << nat_state(t);
    EXPECT_EQ(stop_child(*dial).code, 0) << transcript(*dial);
    EXPECT_TRUE(lines_starting(*dial, "closed ").empty()) << transcript(*dial);
}

// Without a firewall a router keeps a tracking entry for the peer's first ping, which reached it
// before our own ping left; that entry holds our port, so our pings leave from another one and the
// peer's router drops them. Both sides keep pinging every 2 s, so the entries never expire and the
// connection stays on the relay, which must keep working.
TEST_F(PathsInNamespaces, PeersBehindBareMasqueradeStayOnTheRelay) {
    const auto t = behind_nat(false);
    auto relay = start_relay(t);
    auto server = start_server(t, true);
    auto dial = start_client(t, server, {"--bytes", std::to_string(kMiB), "--hold-ms", "8000"}, "dial", true);

    const auto status = dial->wait(60s);
    ASSERT_TRUE(status) << "dial still running" << transcript(*dial);
    EXPECT_TRUE(status->exited && status->code == 0) << transcript(*dial);
    EXPECT_EQ(lines_starting(*dial, "transfer ok "), std::vector<std::string>{std::to_string(kMiB)})
        << transcript(*dial);
    EXPECT_EQ(lines_starting(*dial, "path "), std::vector<std::string>{"relay " + t.relay_url()})
        << "the routers' tracking entries did not clash this time" << transcript(*dial) << nat_state(t);
}

TEST_F(PathsInNamespaces, BlackholedDirectPathFallsBackToTheRelayWithoutLosingTheConnection) {
    const auto t = one_link();
    auto relay = start_relay(t);
    auto server = start_server(t);
    // 8 MiB at 1 MiB/s: the transfer outlasts the fallback.
    auto dial = start_client(
        t, server,
        {"--bytes", std::to_string(8 * kMiB), "--rate", std::to_string(kMiB), "--hold-ms", "90000"});
    ASSERT_TRUE(wait_for_lines(*dial, "path direct ", 1, 20s)) << transcript(*dial);
    ASSERT_TRUE(wait_for_lines(*dial, "progress ", 1, 20s)) << transcript(*dial);

    lab_->block_udp(t.client_ns);
    lab_->block_udp(t.server_ns);
    const auto blocked_from = dial->stdout_lines().size();
    const auto relay_lines = lines_starting(*dial, "path relay ").size();
    ASSERT_TRUE(wait_for_lines(*dial, "path relay ", relay_lines + 1, 15s)) << transcript(*dial);
    const auto fallback_at = line_index(*dial, "path relay ", blocked_from);
    EXPECT_EQ(lines_starting(*dial, "path relay ").back(), t.relay_url());

    ASSERT_TRUE(wait_for_lines(*dial, "transfer ", 1, 60s)) << transcript(*dial);
    EXPECT_EQ(lines_starting(*dial, "transfer "), std::vector<std::string>{"ok " + std::to_string(8 * kMiB)})
        << transcript(*dial);
    EXPECT_LT(fallback_at, line_index(*dial, "transfer "))
        << "the transfer ended before the fallback" << transcript(*dial);

    const auto direct_lines = lines_starting(*dial, "path direct ").size();
    lab_->unblock_udp(t.client_ns);
    lab_->unblock_udp(t.server_ns);
    ASSERT_TRUE(wait_for_lines(*dial, "path direct ", direct_lines + 1, 20s)) << transcript(*dial);
    EXPECT_EQ(lines_starting(*dial, "path direct ").back(),
              t.server_public + ":" + std::to_string(server.port));

    EXPECT_TRUE(lines_starting(*dial, "closed ").empty()) << transcript(*dial);
    EXPECT_TRUE(lines_starting(*server.process, "closed ").empty()) << transcript(*server.process);
    EXPECT_EQ(stop_child(*dial).code, 0) << transcript(*dial);
}

TEST_F(PathsInNamespaces, RelayRestartIsSurvivedByBothPeers) {
    const auto t = separate_links();
    auto relay = start_relay(t);
    auto server = start_server(t);
    auto dial = start_client(t, server, {"--bytes", std::to_string(kMiB), "--hold-ms", "90000"});
    ASSERT_TRUE(wait_for_lines(*dial, "transfer ", 1, 30s)) << transcript(*dial);
    ASSERT_EQ(lines_starting(*dial, "transfer "), std::vector<std::string>{"ok " + std::to_string(kMiB)});

    relay->kill();
    relay->wait(5s);
    relay = start_relay(t);  // same address and port

    // The held connection carries a new transfer once both peers are back at the relay.
    ::kill(dial->pid(), SIGUSR1);
    ASSERT_TRUE(wait_for_lines(*dial, "transfer ", 2, 30s)) << transcript(*dial);
    EXPECT_EQ(lines_starting(*dial, "transfer ").back(), "ok " + std::to_string(kMiB)) << transcript(*dial);
    EXPECT_EQ(lines_starting(*dial, "path ").back(), "relay " + t.relay_url()) << transcript(*dial);
    EXPECT_TRUE(lines_starting(*dial, "closed ").empty()) << transcript(*dial);

    // A new connection finds the server through the restarted relay.
    auto again = start_client(t, server, {"--bytes", std::to_string(kMiB)}, "dial-2");
    const auto status = again->wait(40s);
    ASSERT_TRUE(status) << "second dial still running" << transcript(*again);
    EXPECT_TRUE(status->exited && status->code == 0) << transcript(*again);
    EXPECT_EQ(lines_starting(*again, "transfer ok "), std::vector<std::string>{std::to_string(kMiB)});

    EXPECT_EQ(stop_child(*dial).code, 0) << transcript(*dial);
}

}  // namespace
}  // namespace orvik::test
