// One-stream bulk transfer over loopback: plain TCP, an `ssh -L` forward, and our QUIC transport,
// measured in the same run. Prints MB/s for each, the ratio ours/ssh, and our CPU cost per GB.
//
//   transport_bench [--mib N] [--runs N] [--only tcp|ssh|quic] [--min-ratio R]
//
// Runs alternate (tcp, ssh, quic, tcp, ...); each figure is the median with the min-max range.
// After the table come the connection's own counters of the median run (congestion window, RTT,
// packets, write passes, timer wake-ups) and the kernel's UDP drop counters. --min-ratio makes the
// exit status 3 when quic/ssh falls below R (a guard a reader can run; timings never gate a build).
//
// The ssh baseline starts Debian's sshd on a loopback port with a throwaway host key and an
// authorized client key in a temporary folder (root is needed for sshd's privilege separation).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/connection_text.hpp"
#include "support/loopback.hpp"
#include "support/process_usage.hpp"
#include "support/ssh_tunnel.hpp"
#include "support/stats.hpp"
#include "transport/endpoint.hpp"

namespace {

namespace asio = boost::asio;
using orvik::bench::Clock;
using orvik::bench::connect_loopback;
using orvik::bench::cpu_self;
using orvik::bench::listen_loopback;
using orvik::bench::median;
using orvik::bench::rate_text;
using orvik::bench::seconds_since;
using orvik::bench::stats_text;
using namespace asio::experimental::awaitable_operators;
using namespace orvik::transport;
using orvik::Result;
using orvik::Status;

constexpr std::size_t kChunk = 256 * 1024;

// Sends `total` bytes to the port and returns the seconds until a sink behind it saw them all.
std::optional<double> tcp_transfer(std::uint16_t send_port, int sink_listener, std::uint64_t total) {
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> sink_done{false};
    Clock::time_point end;
    std::thread sink([&] {
        const int c = ::accept(sink_listener, nullptr, nullptr);
        if (c < 0) return;
        std::vector<char> buf(kChunk);
        for (;;) {
            const ssize_t n = ::read(c, buf.data(), buf.size());
            if (n <= 0) break;
            received += static_cast<std::uint64_t>(n);
        }
        end = Clock::now();
        ::close(c);
        sink_done = true;
    });
    const int fd = connect_loopback(send_port);
    if (fd < 0) {
        const int wake = connect_loopback(send_port);  // let the sink thread return
        if (wake >= 0) ::close(wake);
        sink.join();
        return std::nullopt;
    }
    std::vector<char> buf(kChunk, 'x');
    const auto t0 = Clock::now();
    for (std::uint64_t sent = 0; sent < total;) {
        const ssize_t n = ::write(fd, buf.data(), std::min<std::uint64_t>(buf.size(), total - sent));
        if (n <= 0) break;
        sent += static_cast<std::uint64_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    sink.join();
    ::close(fd);
    if (received != total) return std::nullopt;
    return std::chrono::duration<double>(end - t0).count();
}

std::optional<double> bench_tcp(std::uint64_t total) {
    std::uint16_t port = 0;
    const int l = listen_loopback(port);
    auto r = tcp_transfer(port, l, total);
    ::close(l);
    return r;
}

// --- Our transport ---------------------------------------------------------------------------

struct QuicResult {
    std::optional<double> secs;
    double cpu_secs = 0;
    std::string error;
    ConnectionStats sender, receiver;
};

// Udp counters of /proc/net/snmp: name -> value.
std::vector<std::pair<std::string, long long>> udp_counters() {
    std::ifstream in("/proc/net/snmp");
    std::string names, values, line;
    while (std::getline(in, line)) {
        if (line.rfind("Udp: ", 0) != 0) continue;
        if (names.empty()) {
            names = line;
        } else {
            values = line;
            break;
        }
    }
    std::vector<std::pair<std::string, long long>> out;
    std::istringstream n(names), v(values);
    std::string name, value;
    n >> name;
    v >> value;
    while (n >> name && v >> value) out.emplace_back(name, std::atoll(value.c_str()));
    return out;
}

// Runs `task` and keeps its result (co_spawn needs a default-constructible one).
template <class T>
awaitable<void> store(awaitable<T> task, std::optional<T>* out) {
    *out = co_await std::move(task);
}

QuicResult failed(std::string why) {
    QuicResult r;
    r.error = std::move(why);
    return r;
}

awaitable<QuicResult> quic_transfer(std::uint64_t total) {
    auto ex = co_await asio::this_coro::executor;
    EndpointConfig scfg;
    scfg.alpns = {"orvik-bench/1"};
    scfg.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    scfg.accept_incoming = true;
    EndpointConfig ccfg;
    ccfg.alpns = scfg.alpns;
    ccfg.ipv4_only = true;
    auto server = Endpoint::bind(ex, scfg);
    auto client = Endpoint::bind(ex, ccfg);
    if (!server || !client) co_return failed("bind failed");
    NodeAddr addr;
    addr.id = (*server)->node_id();
    addr.direct.emplace_back(asio::ip::address_v4::loopback(), (*server)->local_endpoints().at(0).port());
    auto [c, s] = co_await ((*client)->connect(addr, "orvik-bench/1") && (*server)->accept());
    if (!c || !s) co_return failed("connect failed");

    const double cpu0 = cpu_self();
    const auto t0 = Clock::now();
    auto stream = co_await c->open_bi();
    if (!stream) co_return failed(stream.error().text());
    // Each side runs on its endpoint's executor, as the proxy's copy loops do.
    auto sender = [&]() -> awaitable<Status> {
        std::vector<std::uint8_t> buf(kChunk, 'x');
        for (std::uint64_t sent = 0; sent < total;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - sent));
            if (auto w = co_await stream->send.write_all({buf.data(), n}); !w) co_return w;
            sent += n;
        }
        co_return co_await stream->send.finish();
    };
    auto receiver = [&]() -> awaitable<Result<std::uint64_t>> {
        auto in = co_await s->accept_bi();
        if (!in) co_return std::move(in).error();
        std::vector<std::uint8_t> buf(kChunk);
        std::uint64_t got = 0;
        for (;;) {
            auto n = co_await in->recv.read_some(buf);
            if (!n) co_return std::move(n).error();
            if (*n == 0) co_return got;
            got += *n;
        }
    };
    std::optional<Status> w;
    std::optional<Result<std::uint64_t>> r;
    auto sent = asio::co_spawn((*client)->executor(), store(sender(), &w), asio::use_awaitable);
    auto got = asio::co_spawn((*server)->executor(), store(receiver(), &r), asio::use_awaitable);
    co_await (std::move(sent) && std::move(got));
    const double secs = seconds_since(t0);
    const double cpu = cpu_self() - cpu0;
    if (!w || !r) co_return failed("a side did not finish");
    if (!*w) co_return failed(w->error().text());
    if (!*r) co_return failed(r->error().text());
    if (**r != total) co_return failed("short transfer");
    QuicResult result;
    result.secs = secs;
    result.cpu_secs = cpu;
    result.sender = co_await c->stats();
    result.receiver = co_await s->stats();
    c->close(0, "done");
    co_return result;
}

QuicResult bench_quic(std::uint64_t total) {
    asio::io_context ctx;
    auto fut = asio::co_spawn(ctx, quic_transfer(total), asio::use_future);
    // Two threads: each endpoint's strand gets a core, like the two processes of the baselines.
    std::thread helper([&] { ctx.run(); });
    ctx.run();
    helper.join();
    try {
        return fut.get();
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = 1024;
    int runs = 5;
    std::string only;
    double min_ratio = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mib" && i + 1 < argc) {
            mib = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (a == "--min-ratio" && i + 1 < argc) {
            min_ratio = std::strtod(argv[++i], nullptr);
        } else {
            std::fprintf(stderr, "usage: %s [--mib N] [--runs N] [--only tcp|ssh|quic] [--min-ratio R]\n",
                         argv[0]);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    const std::uint64_t total = mib << 20;
    const double gb = static_cast<double>(total) / 1e9;
    std::printf(
        "transport_bench: %llu MiB over one stream on 127.0.0.1, %d runs each (alternating), medians\n",
        static_cast<unsigned long long>(mib), runs);

    const bool want_tcp = only.empty() || only == "tcp", want_ssh = only.empty() || only == "ssh",
               want_quic = only.empty() || only == "quic";
    // The ssh forward ends at a sink of our own; probing the forward opens one connection to it,
    // which is taken and dropped before any measurement.
    std::uint16_t sink_port = 0;
    const int sink = want_ssh ? listen_loopback(sink_port) : -1;
    orvik::bench::SshTunnel ssh;
    std::string ssh_problem = !want_ssh  ? "not requested"
                              : sink < 0 ? "no sink socket"
                                         : ssh.start(sink_port, true);
    if (ssh_problem.empty()) {
        const int probe = ::accept(sink, nullptr, nullptr);
        if (probe >= 0) ::close(probe);
    }
    const bool have_ssh = want_ssh && ssh_problem.empty();
    std::vector<double> tcp_s, ssh_s, quic_s;
    std::vector<QuicResult> quic_runs;
    double ssh_self_cpu = 0, quic_cpu = 0;
    const auto udp0 = udp_counters();
    for (int run = 0; run < runs; ++run) {
        if (want_tcp) {
            if (auto t = bench_tcp(total)) tcp_s.push_back(*t);
        }
        if (have_ssh) {
            const double c0 = cpu_self();
            if (auto t = tcp_transfer(ssh.port(), sink, total)) ssh_s.push_back(*t);
            ssh_self_cpu += cpu_self() - c0;
        }
        if (want_quic) {
            auto q = bench_quic(total);
            if (!q.secs) {
                std::printf("  orvik quic failed: %s\n", q.error.c_str());
                return 1;
            }
            quic_s.push_back(*q.secs);
            quic_cpu += q.cpu_secs;
            quic_runs.push_back(q);
        }
    }
    const auto udp1 = udp_counters();
    if (want_tcp && !tcp_s.empty()) std::printf("  %-12s %s\n", "tcp", rate_text(total, tcp_s).c_str());
    if (have_ssh && !ssh_s.empty()) {
        const double ssh_cpu = ssh.stop() + ssh_self_cpu;
        std::printf("  %-12s %s  cpu %.2f s/GB (ssh, sshd, sender and sink; %s)\n", "ssh -L",
                    rate_text(total, ssh_s).c_str(), ssh_cpu / gb / static_cast<double>(ssh_s.size()),
                    ssh.cipher().c_str());
    } else if (want_ssh) {
        std::printf("  %-12s skipped: %s\n", "ssh -L",
                    ssh_problem.empty() ? "transfer failed" : ssh_problem.c_str());
    }
    if (want_quic) {
        std::printf("  %-12s %s  cpu %.2f s/GB (both endpoints, sender and receiver; path direct loopback)\n",
                    "orvik quic", rate_text(total, quic_s).c_str(),
                    quic_cpu / gb / static_cast<double>(quic_s.size()));
        // Steadiness: the slowest run against the median.
        const double slowest = *std::max_element(quic_s.begin(), quic_s.end());
        std::printf("  quic slowest run %.0f%% below the median\n", 100.0 * (1.0 - median(quic_s) / slowest));
        if (!ssh_s.empty()) std::printf("  ratio quic/ssh  %.2f\n", median(ssh_s) / median(quic_s));
        if (!tcp_s.empty()) std::printf("  ratio quic/tcp  %.2f\n", median(tcp_s) / median(quic_s));
        // Counters of the median run.
        std::vector<std::size_t> order(quic_runs.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](auto a, auto b) { return *quic_runs[a].secs < *quic_runs[b].secs; });
        const QuicResult& mid = quic_runs[order[order.size() / 2]];
        std::printf("  sender:   %s\n", stats_text(mid.sender).c_str());
        std::printf("  receiver: %s\n", stats_text(mid.receiver).c_str());
    }
    std::string drops;
    for (std::size_t i = 0; i < udp1.size() && i < udp0.size(); ++i) {
        if (udp1[i].second != udp0[i].second && udp1[i].first.find("Datagrams") == std::string::npos)
            drops += " " + udp1[i].first + "+" + std::to_string(udp1[i].second - udp0[i].second);
    }
    std::printf("  kernel UDP counters during the runs:%s\n", drops.empty() ? " no errors" : drops.c_str());
    if (min_ratio > 0 && want_quic && !ssh_s.empty()) {
        const double ratio = median(ssh_s) / median(quic_s);
        if (ratio < min_ratio) {
            std::printf("FAIL: quic/ssh %.2f is below the floor %.2f\n", ratio, min_ratio);
            return 3;
        }
        std::printf("ok: quic/ssh %.2f meets the floor %.2f\n", ratio, min_ratio);
    }
    return 0;
}
