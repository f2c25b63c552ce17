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
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

#include "transport/endpoint.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;
using namespace orvik::transport;
using orvik::Result;
using orvik::Status;

constexpr std::size_t kChunk = 256 * 1024;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double mb_per_s(std::uint64_t bytes, double secs) {
    return static_cast<double>(bytes) / 1e6 / secs;
}

// --- TCP helpers ---------------------------------------------------------------------------

int listen_loopback(unsigned short& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

unsigned short free_tcp_port() {
    unsigned short port = 0;
    const int fd = listen_loopback(port);
    ::close(fd);
    return port;
}

// Sends `total` bytes to the port and returns the seconds until a sink behind it saw them all.
std::optional<double> tcp_transfer(unsigned short send_port, int sink_listener, std::uint64_t total) {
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
    unsigned short port = 0;
    const int l = listen_loopback(port);
    auto r = tcp_transfer(port, l, total);
    ::close(l);
    return r;
}

// --- ssh -L --------------------------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

bool run(const std::vector<std::string>& argv, const std::string& log) {
    const pid_t pid = spawn(argv, log);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool wait_for_port(unsigned short port, std::chrono::seconds limit) {
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < limit) {
        const int fd = connect_loopback(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

double cpu_of(int who) {
    rusage ru{};
    ::getrusage(who, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// sshd on a loopback port and `ssh -N -L` in front of a sink; set up once, used for every run.
class SshForward {
public:
    ~SshForward() {
        ssh_.reset();
        sshd_.reset();
        if (sink_ >= 0) ::close(sink_);
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    std::string start() {
        namespace fs = std::filesystem;
        if (::geteuid() != 0) return "needs root for sshd";
        if (!fs::exists("/usr/sbin/sshd") || !fs::exists("/usr/bin/ssh")) return "openssh not installed";
        char tmpl[] = "/tmp/orvik-bench-ssh-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return "no temp dir";
        dir_ = tmpl;
        std::error_code ec;
        fs::create_directories("/run/sshd", ec);  // sshd insists on its privilege separation folder

        const std::string host_key = (dir_ / "host_key").string(),
                          client_key = (dir_ / "client_key").string();
        const std::string log = (dir_ / "keygen.log").string();
        if (!run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key}, log) ||
            !run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", client_key}, log))
            return "ssh-keygen failed";
        fs::copy_file(client_key + ".pub", dir_ / "authorized_keys");
        ::chmod((dir_ / "authorized_keys").c_str(), 0600);

        const unsigned short sshd_port = free_tcp_port();
        {
            std::ofstream cfg(dir_ / "sshd_config");
            cfg << "Port " << sshd_port << "\nListenAddress 127.0.0.1\nHostKey " << host_key
                << "\nAuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\nPidFile "
                << (dir_ / "sshd.pid").string()
                << "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                   "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\nAllowTcpForwarding yes\n";
        }
        cpu_children0_ = cpu_of(RUSAGE_CHILDREN);
        sshd_ = std::make_unique<Child>();
        sshd_->pid = spawn({"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()},
                           (dir_ / "sshd.log").string());
        if (!wait_for_port(sshd_port, std::chrono::seconds(10))) return "sshd did not start";

        unsigned short sink_port = 0;
        sink_ = listen_loopback(sink_port);
        port_ = free_tcp_port();
        const std::vector<std::string> common = {
            "-p", std::to_string(sshd_port),      "-i", client_key,     "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes"};
        std::vector<std::string> argv = {
            "/usr/bin/ssh", "-v",
            "-N",           "-T",
            "-o",           "ExitOnForwardFailure=yes",
            "-L",           "127.0.0.1:" + std::to_string(port_) + ":127.0.0.1:" + std::to_string(sink_port)};
        argv.insert(argv.end(), common.begin(), common.end());
        argv.push_back("root@127.0.0.1");
        ssh_ = std::make_unique<Child>();
        ssh_->pid = spawn(argv, (dir_ / "ssh.log").string());
        // The forward listens once the session is up. Probing it opens one forwarded connection,
        // which the sink takes and drops before any measurement.
        if (!wait_for_port(port_, std::chrono::seconds(10))) return "ssh -L did not come up";
        const int probe = ::accept(sink_, nullptr, nullptr);
        if (probe >= 0) ::close(probe);
        cipher_ = negotiated_cipher();
        return {};
    }

    std::optional<double> transfer(std::uint64_t total) { return tcp_transfer(port_, sink_, total); }
    const std::string& cipher() const { return cipher_; }

    // CPU seconds of ssh and sshd (with its session process) since start; stops them.
    double stop_and_take_cpu() {
        ssh_.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // sshd reaps its session
        sshd_.reset();
        return cpu_of(RUSAGE_CHILDREN) - cpu_children0_;
    }

private:
    std::string negotiated_cipher() {
        // ssh -v logs "kex: client->server cipher: <name> MAC: ..." once the session is set up.
        std::ifstream in(dir_ / "ssh.log");
        std::string line;
        const std::string key = "client->server cipher: ";
        while (std::getline(in, line)) {
            const auto at = line.find(key);
            if (at != std::string::npos) {
                const auto from = at + key.size();
                return line.substr(from, line.find(' ', from) - from);
            }
        }
        return "cipher unknown";
    }

    std::filesystem::path dir_;
    std::unique_ptr<Child> sshd_, ssh_;
    int sink_ = -1;
    unsigned short port_ = 0;
    std::string cipher_;
    double cpu_children0_ = 0;
};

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

std::string stats_text(const ConnectionStats& s) {
    char buf[512];
    std::snprintf(
        buf, sizeof buf,
        "cwnd %llu KiB, ssthresh %s, srtt %lld us (min %lld), pto_count %llu, congestion events %llu, "
        "packets %llu sent in %llu batches / %llu received, write passes %llu (%llu empty), "
        "timer wake-ups %llu, datagram %zu B",
        static_cast<unsigned long long>(s.cwnd / 1024),
        s.ssthresh == UINT64_MAX ? "none" : (std::to_string(s.ssthresh / 1024) + " KiB").c_str(),
        static_cast<long long>(s.smoothed_rtt.count()), static_cast<long long>(s.min_rtt.count()),
        static_cast<unsigned long long>(s.pto_count), static_cast<unsigned long long>(s.congestion_events),
        static_cast<unsigned long long>(s.packets_sent), static_cast<unsigned long long>(s.batches_sent),
        static_cast<unsigned long long>(s.packets_received), static_cast<unsigned long long>(s.write_passes),
        static_cast<unsigned long long>(s.empty_write_passes),
        static_cast<unsigned long long>(s.timer_wakeups), s.datagram_size);
    return buf;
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

    const double cpu0 = cpu_of(RUSAGE_SELF);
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
    const double cpu = cpu_of(RUSAGE_SELF) - cpu0;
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// "median MB/s (min-max)" of transfer times.
std::string rate_text(std::uint64_t total, const std::vector<double>& secs) {
    const auto [lo, hi] = std::minmax_element(secs.begin(), secs.end());
    char buf[128];
    std::snprintf(buf, sizeof buf, "%8.1f MB/s (%.0f-%.0f)", mb_per_s(total, median(secs)),
                  mb_per_s(total, *hi), mb_per_s(total, *lo));
    return buf;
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
    SshForward ssh;
    std::string ssh_problem = want_ssh ? ssh.start() : "not requested";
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
            const double c0 = cpu_of(RUSAGE_SELF);
            if (auto t = ssh.transfer(total)) ssh_s.push_back(*t);
            ssh_self_cpu += cpu_of(RUSAGE_SELF) - c0;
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
        const double ssh_cpu = ssh.stop_and_take_cpu() + ssh_self_cpu;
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
