// An intercepted download against curl, one run side by side, all into files on the same disk:
// curl straight to nginx, curl through our local proxy (viewer in this process, orvik-host as a
// child in front of nginx), and the download worker through the same proxy. Prints MB/s, the
// ratios worker/curl, and the process's peak resident memory while each ran through the proxy
// (the worker's own share is the difference between those two).
//
//   download_bench [--mib N]      (default 1000 MB = 954 MiB rounded to whole MiB)
//
// Needs curl and nginx. Runs with a private HOME, so nothing lands in the real Downloads folder.

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/runtime.hpp"
#include "downloads/transfer.hpp"
#include "support/host_fixture.hpp"
#include "support/in_process_viewer.hpp"
#include "support/process.hpp"
#include "support/process_usage.hpp"
#include "support/stats.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/host_link.hpp"
#include "tunnel/local_proxy.hpp"
#include "tunnel/pairing_code.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using orvik::bench::Clock;
using orvik::bench::rss_kib;

constexpr const char* kPath = "/timelapse/videos/bench.bin";

using Viewer = orvik::bench::InProcessViewer;

class NullSink : public orvik::downloads::ScriptSink {
public:
    orvik::Status eval_script(std::string_view, const std::string&) override {
        ++scripts;
        return orvik::ok_status();
    }
    std::atomic<int> scripts{0};
};

// Samples this process's resident memory every 20 ms while it lives; peak() in MiB.
class RssWatch {
public:
    RssWatch()
        : thread_([this] {
              while (!done_) {
                  peak_ = std::max<std::uint64_t>(peak_, static_cast<std::uint64_t>(rss_kib()));
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~RssWatch() { finish(); }
    double finish() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return static_cast<double>(peak_) / 1024.0;
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<std::uint64_t> peak_{0};
    std::thread thread_;
};

void write_random_file(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::vector<unsigned char> block(1 << 20);
    randombytes_buf(block.data(), block.size());
    for (std::uint64_t written = 0, i = 0; written < size; written += block.size(), ++i) {
        block[0] = static_cast<unsigned char>(i);
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written)));
    }
}

std::string url(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + kPath;
}

// curl into a file; MB/s from its own clock, nullopt when it failed.
std::optional<double> curl_mb_per_s(const std::string& from, const fs::path& into) {
    orvik::test::ChildProcess child(
        {"/usr/bin/curl", "-s", "-f", "--noproxy", "*", "-o", into.string(), "-w", "%{speed_download}", from},
        orvik::test::ChildOptions{.env = {}, .label = "curl", .echo_stderr = false});
    const auto status = child.wait(std::chrono::seconds(900));
    child.wait_for_output_end(std::chrono::seconds(5));
    std::error_code ec;
    fs::remove(into, ec);
    if (!status || !status->exited || status->code != 0 || child.stdout_lines().empty()) return std::nullopt;
    return std::strtod(child.stdout_lines().front().c_str(), nullptr) / 1e6;
}

void print_rate(const char* label, std::optional<double> rate) {
    if (rate) {
        std::printf("%-42s %8.1f MB/s\n", label, *rate);
    } else {
        std::printf("%-42s   failed\n", label);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t bytes = 1'000'000'000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--mib") {
            bytes = std::strtoull(argv[i + 1], nullptr, 10) << 20;
        } else {
            std::fprintf(stderr, "usage: download_bench [--mib N]\n");
            return 2;
        }
    }
    if (argc % 2 == 0 || !fs::exists("/usr/bin/curl")) {
        std::fprintf(stderr, "usage: download_bench [--mib N]   (needs /usr/bin/curl)\n");
        return 2;
    }
    if (sodium_init() < 0) return 1;

    orvik::test::TempDir scratch;
    orvik::test::ScopedEnv home("HOME", (scratch.path() / "home").string());
    orvik::test::ScopedEnv config("XDG_CONFIG_HOME", (scratch.path() / "config").string());
    orvik::test::AppDataSandbox app_data;

    orvik::test::HostFixture host;
    write_random_file(host.nginx().docroot() / fs::path(kPath).relative_path(), bytes);
    Viewer viewer;
    if (const std::string failed = viewer.start(host); !failed.empty()) {
        std::fprintf(stderr, "viewer: %s\n", failed.c_str());
        return 1;
    }
    std::printf("download of %.0f MB (%llu bytes), one run each, files written to %s\n", bytes / 1e6,
                static_cast<unsigned long long>(bytes), scratch.path().c_str());

    // Warm the tunnel (connection and authentication) and the page cache of the source file.
    (void)curl_mb_per_s(url(viewer.port()), scratch.path() / "warm.bin");

    const std::optional<double> direct =
        curl_mb_per_s(url(host.nginx().port()), scratch.path() / "direct.bin");
    print_rate("curl -> nginx (direct)", direct);

    RssWatch curl_watch;
    const std::optional<double> via_proxy = curl_mb_per_s(url(viewer.port()), scratch.path() / "curl.bin");
    const double curl_rss = curl_watch.finish();
    print_rate("curl -> local proxy -> tunnel -> nginx", via_proxy);

    auto sink = std::make_shared<NullSink>();
    orvik::downloads::TransferJob job{sink,
                                      url(viewer.port()),
                                      "bench.bin",
                                      "viewer_dl_bench_0",
                                      std::make_shared<std::atomic<bool>>(false),
                                      "http://127.0.0.1:" + std::to_string(viewer.port())};
    const double rss_before = static_cast<double>(rss_kib()) / 1024.0;
    RssWatch worker_watch;
    const auto t0 = Clock::now();
    auto saved = orvik::downloads::run_transfer(job).saved;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double worker_rss = worker_watch.finish();
    std::optional<double> ours;
    if (saved.ok()) {
        if (fs::file_size(*saved) == bytes) ours = static_cast<double>(bytes) / seconds / 1e6;
        fs::remove(*saved);
    } else {
        std::fprintf(stderr, "worker: %s\n", saved.error().text().c_str());
    }
    print_rate("download worker -> local proxy -> tunnel -> nginx", ours);

    if (ours && via_proxy) std::printf("ratio worker / curl through the proxy: %.2f\n", *ours / *via_proxy);
    if (ours && direct) std::printf("ratio worker / curl straight to nginx: %.2f\n", *ours / *direct);
    std::printf(
        "process RSS peak: %.1f MiB during curl through the proxy, %.1f MiB during the worker "
        "(%.1f MiB before it); worker share about %.1f MiB; %d page scripts sent\n",
        curl_rss, worker_rss, rss_before, worker_rss - curl_rss, sink->scripts.load());
    return ours ? 0 : 1;
}
