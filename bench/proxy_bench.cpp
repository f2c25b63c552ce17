// The local proxy path against its baselines, all to the same nginx in one run: straight to nginx,
// through `ssh -L`, and through our proxy (viewer in this process, orvik-host as a child in front of
// nginx). Prints bulk MB/s (curl), keep-alive and new-connection request rates (wrk), and the
// p50/p99 latency a small request gains over straight nginx, with the ratios ours/ssh.
//
//   proxy_bench [--bulk-mib N] [--runs N] [--wrk-seconds S] [--requests N]
//               [--min-bulk-ratio R] [--min-keepalive-ratio R] [--min-newconn-ratio R]
//               [--only ours] [--bulk-only 1] [--to-file 1]
//
// `--only ours` skips the baselines and `--bulk-only 1` the request rates and latencies: for
// profiling our path (perf record -a), not for figures. `--to-file 1` has curl write each bulk
// download to a file (as a user saving a result does) instead of /dev/null.
//
// Bulk transfers alternate between the three paths --runs times; the table shows medians, the line
// under it the min-max range. A --min-*-ratio flag makes the exit status 3 when that ratio ours/ssh
// falls below R: a guard to run by hand, never in CI (timings never gate a build).
//
// The ssh baseline starts Debian's sshd on a loopback port with throwaway keys in a temporary folder
// (root is needed for sshd's privilege separation). Needs curl, wrk, nginx and openssh.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime.hpp"
#include "support/connection_text.hpp"
#include "support/host_fixture.hpp"
#include "support/in_process_viewer.hpp"
#include "support/loopback.hpp"
#include "support/ssh_tunnel.hpp"
#include "support/stats.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/host_link.hpp"
#include "tunnel/local_proxy.hpp"
#include "tunnel/pairing_code.hpp"

namespace {

namespace asio = boost::asio;
using orvik::bench::Clock;

constexpr const char* kSmallPath = "/small.txt";
constexpr const char* kBulkPath = "/bulk.bin";
constexpr std::size_t kSmallBytes = 1024;

using orvik::bench::connect_loopback;
using orvik::bench::run_tool;

// --- our proxy: the viewer side in this process -----------------------------------------------

using Viewer = orvik::bench::InProcessViewer;

// The viewer's connection to the host: its path and counters.
std::string connection_text(orvik::bench::InProcessViewer& viewer) {
    auto connection = viewer.link() ? viewer.link()->connection() : std::nullopt;
    if (!connection) return "no connection";
    auto stats = asio::co_spawn(viewer.runtime().executor(), connection->stats(), asio::use_future).get();
    return "path " + orvik::bench::path_text(connection->current_path()) +
           "; viewer side: " + orvik::bench::stats_text(stats);
}

// --- measurements -----------------------------------------------------------------------------

std::string url(std::uint16_t port, const char* path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// `to` is /dev/null or a file, removed again after the download.
std::optional<double> curl_mb_per_s(std::uint16_t port, const std::filesystem::path& to) {
    auto out = run_tool(
        {"/usr/bin/curl", "-s", "-f", "-o", to.string(), "-w", "%{speed_download}", url(port, kBulkPath)});
    if (to != "/dev/null") {
        std::error_code ignored;
        std::filesystem::remove(to, ignored);
    }
    if (!out || out->empty()) return std::nullopt;
    return std::strtod(out->front().c_str(), nullptr) / 1e6;
}

std::optional<double> wrk_rate(std::uint16_t port, int seconds, bool new_connection) {
    std::vector<std::string> argv = {
        "/usr/bin/wrk", "-c", "16", "-t", "2", "-d", std::to_string(seconds) + "s"};
    if (new_connection) argv.insert(argv.end(), {"-H", "Connection: close"});
    argv.push_back(url(port, kSmallPath));
    auto out = run_tool(argv);
    if (!out) return std::nullopt;
    std::optional<double> rate;
    for (const auto& line : *out) {
        if (line.starts_with("Requests/sec:")) rate = std::strtod(line.c_str() + 13, nullptr);
        // Socket errors are part of the figure's honesty: show them.
        if (line.find("Socket errors") != std::string::npos || line.find("Non-2xx") != std::string::npos)
            std::fprintf(stderr, "  wrk on port %u: %s\n", port, line.c_str());
    }
    return rate;
}

// Reads one response to a GET of kSmallPath; false when the connection ended first or it is no 200.
bool read_response(int fd, std::string& buffer) {
    buffer.clear();
    char chunk[4096];
    std::size_t header_end = std::string::npos, body = 0;
    for (;;) {
        if (header_end == std::string::npos) {
            header_end = buffer.find("\r\n\r\n");
            if (header_end != std::string::npos) {
                const auto at = buffer.find("Content-Length: ");
                body = at == std::string::npos ? 0 : std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
            }
        }
        // Only a served file counts: a refusal is quick and would flatter the figures.
        if (header_end != std::string::npos && buffer.size() >= header_end + 4 + body)
            return buffer.starts_with("HTTP/1.1 200 ");
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

struct Percentiles {
    double p50 = 0, p99 = 0;  // microseconds
};

// Sequential requests, one in flight: on one kept-alive connection, or a new connection each.
std::optional<Percentiles> sequential_latency(std::uint16_t port, int requests, bool new_connection) {
    // The proxy admits only requests addressed to its own port, as a browser's are.
    const std::string request = std::string("GET ") + kSmallPath +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                                (new_connection ? "Connection: close\r\n" : "") + "\r\n";
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(requests));
    std::string buffer;
    int fd = -1;
    int failures = 0;
    while (static_cast<int>(samples.size()) < requests && failures < 10) {
        const auto t0 = Clock::now();
        if (fd < 0) fd = connect_loopback(port, true);
        if (fd < 0) {
            ++failures;
            continue;
        }
        const bool ok = ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()) &&
                        read_response(fd, buffer);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (ok) samples.push_back(us);
        // nginx ends a kept-alive connection after its request limit; that request is retried.
        if (!ok || new_connection || buffer.find("Connection: close") != std::string::npos) {
            ::close(fd);
            fd = -1;
        }
        if (!ok) ++failures;
    }
    if (fd >= 0) ::close(fd);
    if (static_cast<int>(samples.size()) < requests) return std::nullopt;
    return Percentiles{orvik::bench::percentile(samples, 0.50), orvik::bench::percentile(samples, 0.99)};
}

// --- report -----------------------------------------------------------------------------------

struct Row {
    std::string name, unit;
    std::optional<double> direct, ssh, ours;
    std::string goal;  // e.g. ">= 1.0"
    bool higher_is_better = true;
    double bound = 1.0;
};

std::string cell(const std::optional<double>& v) {
    if (!v) return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", *v);
    return text;
}

void print_rows(const std::vector<Row>& rows) {
    std::printf("\n%-34s %12s %12s %12s %10s  %s\n", "measure", "nginx", "ssh -L", "ours", "ours/ssh",
                "goal");
    for (const auto& r : rows) {
        std::string ratio = "n/a", verdict;
        if (r.ssh && r.ours && *r.ssh != 0) {
            const double q = *r.ours / *r.ssh;
            char text[32];
            std::snprintf(text, sizeof text, "%.2f", q);
            ratio = text;
            if (!r.goal.empty()) {
                const bool met = r.higher_is_better ? q >= r.bound : *r.ours <= *r.ssh * r.bound;
                verdict = met ? "  met" : "  MISSED";
            }
        }
        std::printf("%-34s %12s %12s %12s %10s  %s%s\n", (r.name + " (" + r.unit + ")").c_str(),
                    cell(r.direct).c_str(), cell(r.ssh).c_str(), cell(r.ours).c_str(), ratio.c_str(),
                    r.goal.c_str(), verdict.c_str());
    }
}

std::optional<double> minus(const std::optional<double>& a, const std::optional<double>& b) {
    if (!a || !b) return std::nullopt;
    return *a - *b;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t bulk_mib = 1024;
    int wrk_seconds = 5, requests = 2000, runs = 3;
    double min_bulk = 0, min_keep = 0, min_new = 0;
    bool only_ours = false, bulk_only = false, to_file = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--bulk-mib") {
            bulk_mib = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (flag == "--runs") {
            runs = std::max(1, std::atoi(argv[i + 1]));
        } else if (flag == "--min-bulk-ratio") {
            min_bulk = std::strtod(argv[i + 1], nullptr);
        } else if (flag == "--min-keepalive-ratio") {
            min_keep = std::strtod(argv[i + 1], nullptr);
        } else if (flag == "--min-newconn-ratio") {
            min_new = std::strtod(argv[i + 1], nullptr);
        } else if (flag == "--wrk-seconds") {
            wrk_seconds = std::atoi(argv[i + 1]);
        } else if (flag == "--requests") {
            requests = std::atoi(argv[i + 1]);
        } else if (flag == "--only" && std::string(argv[i + 1]) == "ours") {
            only_ours = true;
        } else if (flag == "--bulk-only") {
            bulk_only = std::atoi(argv[i + 1]) != 0;
        } else if (flag == "--to-file") {
            to_file = std::atoi(argv[i + 1]) != 0;
        } else {
            std::fprintf(stderr,
                         "usage: proxy_bench [--bulk-mib N] [--runs N] [--wrk-seconds S] [--requests N]\n"
                         "                   [--min-bulk-ratio R] [--min-keepalive-ratio R] "
                         "[--min-newconn-ratio R]\n"
                         "                   [--only ours] [--bulk-only 1] [--to-file 1]\n");
            return 2;
        }
    }
    if (!std::filesystem::exists("/usr/bin/wrk") || !std::filesystem::exists("/usr/bin/curl")) {
        std::fprintf(stderr, "proxy_bench needs /usr/bin/wrk and /usr/bin/curl (scripts/bootstrap.sh)\n");
        return 1;
    }

    try {
        // The viewer's event log goes to a throwaway data folder.
        orvik::test::AppDataSandbox sandbox;
        orvik::test::HostFixture host;
        orvik::test::TempDir downloads;
        const std::filesystem::path bulk_to = to_file ? downloads.path() / "bulk.out" : "/dev/null";
        auto& nginx = host.nginx();
        orvik::test::write_file(nginx.docroot() / (kSmallPath + 1), std::string(kSmallBytes, 's'));
        {
            // Sparse: the transfer measures the path, not the disk.
            std::filesystem::path bulk = nginx.docroot() / (kBulkPath + 1);
            std::ofstream(bulk).close();
            std::filesystem::resize_file(bulk, bulk_mib * 1024 * 1024);
            // Read once, so the kernel's zero-filling of the holes is not charged to the first run
            // (with --only ours, to ours: nginx then spent half its time in memset).
            std::ifstream in(bulk, std::ios::binary);
            std::vector<char> chunk(1 << 20);
            while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
            }
        }

        orvik::bench::SshTunnel ssh;
        if (const auto why = only_ours ? std::string() : ssh.start(nginx.port()); !why.empty()) {
            std::fprintf(stderr, "ssh baseline unavailable: %s\n", why.c_str());
            return 1;
        }
        Viewer viewer;
        if (const auto why = viewer.start(host); !why.empty()) {
            std::fprintf(stderr, "viewer failed to start: %s\n", why.c_str());
            return 1;
        }
        // Connect and authenticate once before measuring, as a browser's first page load would.
        if (!sequential_latency(viewer.port(), 1, false)) {
            std::fprintf(stderr, "no response through our proxy\n");
            return 1;
        }
        struct Path {
            const char* name;
            std::uint16_t port;
        };
        const std::vector<Path> paths = {
            {"nginx", nginx.port()}, {"ssh -L", ssh.port()}, {"ours", viewer.port()}};
        const auto skipped = [&](std::size_t i) { return only_ours && i != 2; };
        std::printf(
            "proxy_bench: %llu MiB bulk to %s, wrk -c 16 -t 2 -d %ds, %d sequential requests of %zu B\n",
            static_cast<unsigned long long>(bulk_mib), to_file ? "a file" : "/dev/null", wrk_seconds,
            requests, kSmallBytes);
        std::printf("ports: nginx %u, ssh -L %u, ours %u\n", nginx.port(), ssh.port(), viewer.port());

        std::vector<std::optional<double>> bulk, keep, fresh;
        std::vector<std::optional<Percentiles>> lat_keep, lat_new;
        std::vector<std::vector<double>> bulk_runs(paths.size());
        for (int run = 0; run < runs; ++run) {
            for (std::size_t i = 0; i < paths.size(); ++i) {
                if (skipped(i)) continue;
                std::fprintf(stderr, "bulk via %s (run %d)...\n", paths[i].name, run + 1);
                if (auto r = curl_mb_per_s(paths[i].port, bulk_to)) bulk_runs[i].push_back(*r);
            }
        }
        std::string bulk_ranges;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const auto& v = bulk_runs[i];
            if (v.empty()) {
                bulk.push_back(std::nullopt);
                continue;
            }
            bulk.push_back(orvik::bench::median(v));
            const auto r = orvik::bench::range_of(v);
            char text[96];
            std::snprintf(text, sizeof text, "%s%s %.1f-%.1f", i ? ", " : "", paths[i].name, r.lo, r.hi);
            bulk_ranges += text;
        }
        const std::string after_bulk = connection_text(viewer);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const auto& p = paths[i];
            if (bulk_only || skipped(i)) {
                keep.push_back(std::nullopt);
                continue;
            }
            std::fprintf(stderr, "keep-alive rate via %s...\n", p.name);
            keep.push_back(wrk_rate(p.port, wrk_seconds, false));
        }
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const auto& p = paths[i];
            if (bulk_only || skipped(i)) {
                fresh.push_back(std::nullopt);
                continue;
            }
            std::fprintf(stderr, "new-connection rate via %s...\n", p.name);
            fresh.push_back(wrk_rate(p.port, wrk_seconds, true));
            // Let TIME_WAIT sockets of the previous path drain a little.
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const auto& p = paths[i];
            if (bulk_only || skipped(i)) {
                lat_keep.push_back(std::nullopt);
                lat_new.push_back(std::nullopt);
                continue;
            }
            std::fprintf(stderr, "sequential latency via %s...\n", p.name);
            lat_keep.push_back(sequential_latency(p.port, requests, false));
            lat_new.push_back(sequential_latency(p.port, requests, true));
        }

        const auto p50 = [](const std::optional<Percentiles>& v) -> std::optional<double> {
            if (!v) return std::nullopt;
            return v->p50;
        };
        const auto p99 = [](const std::optional<Percentiles>& v) -> std::optional<double> {
            if (!v) return std::nullopt;
            return v->p99;
        };
        std::vector<Row> rows = {
            {"bulk download", "MB/s", bulk[0], bulk[1], bulk[2], ">= 1.5", true, 1.5},
            {"keep-alive rate", "req/s", keep[0], keep[1], keep[2], ">= 1.5", true, 1.5},
            {"new-connection rate", "req/s", fresh[0], fresh[1], fresh[2], ">= 1.0", true, 1.0},
            {"keep-alive latency p50", "us", p50(lat_keep[0]), p50(lat_keep[1]), p50(lat_keep[2]), "", true,
             1.0},
            {"keep-alive latency p99", "us", p99(lat_keep[0]), p99(lat_keep[1]), p99(lat_keep[2]), "", true,
             1.0},
            {"added latency p50, keep-alive", "us", 0.0, minus(p50(lat_keep[1]), p50(lat_keep[0])),
             minus(p50(lat_keep[2]), p50(lat_keep[0])), "<= ssh", false, 1.0},
            {"added latency p99, keep-alive", "us", 0.0, minus(p99(lat_keep[1]), p99(lat_keep[0])),
             minus(p99(lat_keep[2]), p99(lat_keep[0])), "", false, 1.0},
            {"new-conn latency p50", "us", p50(lat_new[0]), p50(lat_new[1]), p50(lat_new[2]), "", true, 1.0},
            {"new-conn latency p99", "us", p99(lat_new[0]), p99(lat_new[1]), p99(lat_new[2]), "", true, 1.0},
            {"added latency p50, new conn", "us", 0.0, minus(p50(lat_new[1]), p50(lat_new[0])),
             minus(p50(lat_new[2]), p50(lat_new[0])), "", false, 1.0},
            {"added latency p99, new conn", "us", 0.0, minus(p99(lat_new[1]), p99(lat_new[0])),
             minus(p99(lat_new[2]), p99(lat_new[0])), "", false, 1.0},
        };
        print_rows(rows);
        std::printf("\nbulk, %d runs each, min-max MB/s: %s\n", runs, bulk_ranges.c_str());
        std::printf("after the bulk runs: %s\n", after_bulk.c_str());
        std::printf(
            "\nLoopback on a shared machine: other work running at the same time moves these figures.\n");
        // The floors asked for on the command line.
        int status = 0;
        const auto check = [&](const char* what, const std::optional<double>& ssh,
                               const std::optional<double>& ours, double floor) {
            if (floor <= 0) return;
            const double q = ssh && ours && *ssh > 0 ? *ours / *ssh : 0;
            std::printf("%s: %s ratio %.2f, floor %.2f\n", q >= floor ? "ok" : "FAIL", what, q, floor);
            if (q < floor) status = 3;
        };
        check("bulk", bulk[1], bulk[2], min_bulk);
        check("keep-alive", keep[1], keep[2], min_keep);
        check("new-connection", fresh[1], fresh[2], min_new);
        return status;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "proxy_bench: %s\n", failure.what());
        return 1;
    }
    return 0;
}
