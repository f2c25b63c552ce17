// Viewer sessions end to end on loopback: time from the connect command to "connected" on the
// direct path (found by a LAN beacon) and on the relay path, the relay-to-direct move, how soon an
// idle session notices a host that was killed and started again (against the keep-alive interval
// that would otherwise be the first traffic to reach the new process), how long after the new
// host's `ready` the session is "connected" again (reached through the relay or found by its LAN
// beacon alone; restarted at once, or down long enough that a reconnect attempt meets a dead host),
// and the viewer's memory per extra session (resident set with 1 session is the baseline).
//
//   session_bench [--sessions N] [--restarts N] [--only restart] [--trace 1]
//
// `--only restart` runs the restart-to-"connected" cases alone; `--trace 1` prints the viewer's
// event log of each of those runs with times relative to the new host's `ready`.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/headless_shell.hpp"
#include "cli/line_output.hpp"
#include "common/runtime.hpp"
#include "session/connect_workflow.hpp"
#include "session/viewer_controller.hpp"
#include "support/async_run.hpp"
#include "support/host_fixture.hpp"
#include "support/log_reader.hpp"
#include "support/nginx.hpp"
#include "support/process_usage.hpp"
#include "support/relay_process.hpp"
#include "support/stats.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace orvik;

using bench::Clock;
using bench::median;
using bench::rss_kib;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Bench {
    test::AppDataSandbox sandbox;
    Runtime runtime{2};
    session::ViewerController controller;
    std::FILE* sink = std::fopen("/dev/null", "w");
    cli::LineOutput out{sink};
    cli::HeadlessShell shell{out, [](int) {}};

    ~Bench() {
        controller.disconnect_all();
        runtime.stop();
        std::fclose(sink);
    }

    // Connects and returns the milliseconds it took, or a negative number on failure.
    double connect(const std::string& code, session::ConnectOptions options) {
        session::ConnectRequest request{.pairing_code = code,
                                        .preferred_port = test::free_tcp_port(),
                                        .auto_open = false,
                                        .display_name = std::nullopt};
        const auto t = Clock::now();
        auto r =
            test::run_on(runtime, session::connect_command(controller, shell, request, std::move(options)));
        if (!r) {
            std::fprintf(stderr, "connect failed: %s\n", r.error().text().c_str());
            return -1;
        }
        return ms_since(t);
    }

    // Milliseconds until the host's session is in `phase`, or a negative number.
    double wait_phase(const std::string& host, const char* phase, std::chrono::seconds limit) {
        const auto t = Clock::now();
        while (Clock::now() - t < limit) {
            auto s = controller.session_status(host);
            if (s && session::phase_name(s->phase) == phase) return ms_since(t);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // Milliseconds until the host's session reports `kind`, or a negative number.
    double wait_kind(const std::string& host, const char* kind, std::chrono::seconds limit) {
        const auto t = Clock::now();
        while (Clock::now() - t < limit) {
            auto s = controller.session_status(host);
            if (s && s->transportKind == kind) return ms_since(t);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
};

// The event log lines written since `from` lines, with their unix stamps turned into
// milliseconds after `zero` (a unix time in seconds).
void print_log_since(const std::filesystem::path& app_dir, std::size_t from, double zero) {
    const std::string all = test::read_file(app_dir / "logs" / "viewer-ui.log");
    std::size_t pos = 0, index = 0;
    while (pos < all.size()) {
        std::size_t end = all.find('\n', pos);
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(pos, end - pos);
        pos = end + 1;
        if (index++ < from || !line.starts_with("[unix.")) continue;
        const double stamp = std::strtod(line.c_str() + 6, nullptr);  // "[unix.S.mmm] "
        const auto text = line.find("] ");
        std::printf("      %+8.0f ms  %s\n", (stamp - zero) * 1000.0,
                    text == std::string::npos ? line.c_str() : line.c_str() + text + 2);
    }
}

double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

session::ConnectOptions loopback_options() {
    session::ConnectOptions o;
    o.lan_beacon.address = boost::asio::ip::make_address_v4("127.0.0.1");
    o.lan_beacon.port = test::free_udp_port();
    o.paths.candidate_addresses = std::vector{boost::asio::ip::make_address("127.0.0.1")};
    o.paths.offer_observed_address = false;
    return o;
}

}  // namespace

// How a restarted host is reached: through the relay with loopback offered for the direct path,
// or found by its LAN beacon alone (no relay, so no offers).
enum class Reach { relay_and_direct, lan_beacon_only };

struct RestartCase {
    Reach reach;
    std::chrono::milliseconds quiet;  // after the connect, before the kill
    std::chrono::milliseconds down;   // between the end and the start
    bool graceful;                    // stopped (closing its connections), else killed
    const char* text;
    std::vector<double> ms{};
};

// A host killed and started again with its state (and relay): milliseconds from the new
// process's `ready` until the session is "connected" again with one reconnection more, or a
// negative number.
double restart_to_connected(Bench& bench, const test::NginxServer& gateway, const std::string& url,
                            const RestartCase& c, bool trace) {
    auto options = loopback_options();
    std::vector<std::string> args{"--beacon-target", "127.0.0.1:" + std::to_string(options.lan_beacon.port)};
    if (c.reach == Reach::relay_and_direct) {
        args = {"--relay", url, "--candidate", "127.0.0.1", "--no-observed", "--no-beacon"};
    }
    test::HostFixture host(test::HostOptions{.gateway = gateway.address(), .extra_args = args});
    if (bench.connect(host.pairing_code(), options) < 0) return -1;
    std::this_thread::sleep_for(c.quiet);
    const std::size_t log_from = test::event_log_texts(bench.sandbox.app_dir()).size();
    if (c.graceful) {
        host.stop();
    } else {
        host.kill();
    }
    std::this_thread::sleep_for(c.down);
    host.start();  // returns once the new process printed `ready`
    const auto ready = Clock::now();
    const double ready_unix = unix_now();
    const auto limit = std::chrono::seconds(30);
    double took = -1;
    while (Clock::now() - ready < limit) {
        auto s = bench.controller.session_status(host.node_id());
        if (s && s->phase == session::Phase::connected && s->reconnectCount == 1) {
            took = ms_since(ready);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (trace) {
        std::printf("    run (%s): %.0f ms\n", c.text, took);
        print_log_since(bench.sandbox.app_dir(), log_from, ready_unix);
    }
    bench.controller.disconnect_all();
    return took;
}

std::string ms_range_text(const std::vector<double>& v) {
    const auto r = bench::range_of(v);
    char text[96];
    std::snprintf(text, sizeof text, "median %7.1f ms (%.0f-%.0f, %zu runs)", median(v), r.lo, r.hi,
                  v.size());
    return text;
}

int main(int argc, char** argv) {
    int sessions = 20, restarts = 5;
    bool only_restart = false, trace = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--sessions") {
            sessions = std::max(2, std::atoi(argv[i + 1]));
        } else if (flag == "--restarts") {
            restarts = std::max(1, std::atoi(argv[i + 1]));
        } else if (flag == "--only" && std::string(argv[i + 1]) == "restart") {
            only_restart = true;
        } else if (flag == "--trace") {
            trace = std::atoi(argv[i + 1]) != 0;
        } else {
            std::fprintf(stderr,
                         "usage: session_bench [--sessions N] [--restarts N] [--only restart] [--trace 1]\n");
            return 2;
        }
    }
    bench::RelayProcess relay(ORVIK_RELAY_BIN);
    if (!relay.up()) {
        std::fprintf(stderr, "%s\n", relay.problem().c_str());
        return 1;
    }
    const std::string url = relay.url();
    test::NginxServer gateway;

    Bench bench;
    const long rss_empty = rss_kib();

    // Restart to "connected": the cases take turns, so a busy moment hits all alike. A host stopped
    // for 5 s closed its connections, so the first reconnect attempt (3 s later) meets a dead host.
    using std::chrono::milliseconds;
    std::vector<RestartCase> cases{
        {Reach::relay_and_direct, milliseconds(3000), milliseconds(0), false,
         "relay + direct, killed after 3 s of quiet"},
        {Reach::relay_and_direct, milliseconds(0), milliseconds(0), false,
         "relay + direct, killed right after the connect"},
        {Reach::lan_beacon_only, milliseconds(3000), milliseconds(0), false,
         "LAN beacon only, killed after 3 s of quiet"},
        {Reach::relay_and_direct, milliseconds(1000), milliseconds(5000), true,
         "relay + direct, stopped for 5 s (+1.7 s a run)"},
        {Reach::lan_beacon_only, milliseconds(1000), milliseconds(5000), true,
         "LAN beacon only, stopped for 5 s (+1.7 s a run)"},
    };
    for (int i = 0; i < restarts; ++i) {
        for (auto& c : cases) {
            // A stopped host's downtime moves by 1.7 s per run: the attempt under way when it comes
            // back is then caught at other points of its retransmission backoff.
            RestartCase run = c;
            if (c.graceful) run.down += milliseconds(1700 * i);
            c.ms.push_back(restart_to_connected(bench, gateway, url, run, trace));
        }
    }
    const auto print_restarts = [&] {
        std::printf("  new host's \"ready\" to \"connected\" again (-1: not within 30 s):\n");
        for (const auto& c : cases) std::printf("    %-50s %s\n", c.text, ms_range_text(c.ms).c_str());
    };
    if (only_restart) {
        std::printf("session_bench: host restarts on loopback (one nginx, one orvik-relay)\n");
        print_restarts();
        return 0;
    }

    // Direct: the viewer finds the host by its beacon (sent every 2 s, as on a LAN).
    std::vector<double> direct_ms;
    {
        for (int i = 0; i < 3; ++i) {
            auto options = loopback_options();
            test::HostFixture host(test::HostOptions{
                .gateway = gateway.address(),
                .extra_args = {"--beacon-target", "127.0.0.1:" + std::to_string(options.lan_beacon.port)}});
            direct_ms.push_back(bench.connect(host.pairing_code(), options));
            bench.controller.disconnect_all();
        }
    }

    // Relay: the hosts register at the relay and offer loopback for a direct path.
    std::vector<std::unique_ptr<test::HostFixture>> hosts;
    for (int i = 0; i < sessions; ++i) {
        hosts.push_back(std::make_unique<test::HostFixture>(
            test::HostOptions{.gateway = gateway.address(),
                              .extra_args = {"--relay", url, "--candidate", "127.0.0.1", "--no-observed"}}));
    }
    std::vector<double> relay_ms, upgrade_ms;
    long rss_one = 0;
    for (int i = 0; i < sessions; ++i) {
        const double took = bench.connect(hosts[i]->pairing_code(), loopback_options());
        if (took < 0) return 1;
        relay_ms.push_back(took);
        upgrade_ms.push_back(bench.wait_kind(hosts[i]->node_id(), "P2P 直连", std::chrono::seconds(12)));
        if (i == 0) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            rss_one = rss_kib();
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long rss_all = rss_kib();
    bench.controller.disconnect_all();
    hosts.clear();

    // Restart under an idle session: killed, started again with its state one second later, no
    // traffic meanwhile; from the restart to "reconnecting".
    std::vector<double> restart_ms;
    for (int i = 0; i < 3; ++i) {
        test::HostFixture host(
            test::HostOptions{.gateway = gateway.address(),
                              .extra_args = {"--relay", url, "--candidate", "127.0.0.1", "--no-observed"}});
        if (bench.connect(host.pairing_code(), loopback_options()) < 0) return 1;
        if (bench.wait_kind(host.node_id(), "P2P 直连", std::chrono::seconds(12)) < 0) return 1;
        host.kill();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        host.start();
        restart_ms.push_back(bench.wait_phase(host.node_id(), "reconnecting", std::chrono::seconds(20)));
        bench.controller.disconnect_all();
    }
    constexpr double kKeepAliveMs = 10'000;

    std::printf(
        "session_bench: viewer sessions on loopback (orvik-host x%d behind one nginx, one orvik-relay)\n",
        sessions);
    std::printf("  connect to \"connected\", direct via LAN beacon   median %7.1f ms (of %zu)\n",
                median(direct_ms), direct_ms.size());
    std::printf("  connect to \"connected\", via relay              median %7.1f ms (of %zu)\n",
                median(relay_ms), relay_ms.size());
    std::printf("  relay -> direct, seen by the 5 s path monitor    median %7.1f ms after connected\n",
                median(upgrade_ms));
    std::printf(
        "  host restarted under an idle session, to \"reconnecting\" median %7.1f ms after the restart "
        "(%.2f of the %.0f ms keep-alive; -1: not seen in 20 s)\n",
        median(restart_ms), median(restart_ms) / kKeepAliveMs, kKeepAliveMs);
    print_restarts();
    std::printf("  viewer RSS: no session %ld KiB, 1 session %ld KiB, %d sessions %ld KiB\n", rss_empty,
                rss_one, sessions, rss_all);
    std::printf("  per extra session %.1f KiB (baseline: 1 session)\n",
                static_cast<double>(rss_all - rss_one) / (sessions - 1));
    return 0;
}
