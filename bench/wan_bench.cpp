// Our tunnel against `ssh -L` across emulated real links: for each link profile (or one given by its
// figures), side by side in one run, ours direct, ours through orvik-relay and ssh -L, all over the
// same orvik-linkemu link between two network namespaces. The host's side (nginx as the gateway,
// orvik-host, orvik-relay, sshd) sits in one namespace, the viewer's (this process's viewer and
// clients, ssh) in the other; the relay is on the host's side, so the viewer's leg to it crosses
// the link. Needs root.
//
//   wan_bench [--profile NAME]... [--link FIGURES] [--path LABEL]... [--quick] [--json]
//
// `--path` keeps only the named paths (direct, relay_tcp, ssh); ratios to ssh need the ssh row.
// Measures, per path: bulk download through the local proxy (MB/s and the share of the link rate);
// page load (an instrument's page: HTML, scripts, styles, 40 images, 2.6 MB, over six connections
// as a browser opens them, until the last byte); live view under load (one frame per 100 ms on its
// own connection, asked for by GET, while a bulk download runs on another; the frame's delay from
// its due time to its last byte, and the frames later than one period); the first byte of the
// host's page from the command (connect, authentication, health check, proxy; for ssh, ssh's start
// to the first byte through its forward). Transfers are sized from the link's rate.

#include <sched.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "linkemu/figures.hpp"
#include "support/emulated_link.hpp"
#include "support/http_fetch.hpp"
#include "support/link_profiles.hpp"
#include "support/netns.hpp"
#include "support/ssh_tunnel.hpp"
#include "support/stats.hpp"
#include "support/wan_site.hpp"
#include "support/wan_viewer.hpp"

namespace {

using namespace orvik;
using namespace std::chrono_literals;
using bench::Clock;

// --- What crosses the link -------------------------------------------------------------------

constexpr std::uint64_t kBulkFileBytes = 8ull << 30;  // sparse; bulk reads ask for a range
constexpr auto kFramePeriod = 100ms;
constexpr int kFrames = 40;
constexpr int kConnectionsPerPage = 6;

struct Sizes {
    std::uint64_t bulk_bytes;
    std::uint64_t frame_bytes;
};

// Bulk: about 4 s at the link's rate. Frames: 200 KB where an eighth of the link carries them,
// smaller on slower links, so that the frames alone never fill the link.
Sizes sizes_for(std::uint64_t rate_bps) {
    const double bytes_per_s = rate_bps ? static_cast<double>(rate_bps) / 8 : 125e6;
    return {static_cast<std::uint64_t>(std::clamp(bytes_per_s * 4, 2e6, 200e6)),
            static_cast<std::uint64_t>(std::clamp(bytes_per_s * 0.1 / 8, 8e3, 200e3))};
}

struct PageFile {
    std::string path;
    std::uint64_t bytes;
};

// An instrument's interface: one HTML page, its scripts and styles, 40 images.
std::vector<PageFile> page_files() {
    std::vector<PageFile> files{{"/index.html", 40'000}};
    for (int i = 0; i < 6; ++i) files.push_back({"/js/app" + std::to_string(i) + ".js", 100'000});
    for (int i = 0; i < 3; ++i) files.push_back({"/css/style" + std::to_string(i) + ".css", 50'000});
    for (int i = 0; i < 40; ++i) files.push_back({"/img/i" + std::to_string(i) + ".png", 45'000});
    return files;
}

void write_content(const std::filesystem::path& docroot, const Sizes& sizes) {
    const auto put = [&](const std::string& path, std::uint64_t bytes) {
        const auto file = docroot / path.substr(1);
        std::filesystem::create_directories(file.parent_path());
        // Incompressible enough for any path, cheap to make: a repeating non-zero pattern.
        std::string text(bytes, '\0');
        for (std::uint64_t i = 0; i < bytes; ++i) text[i] = static_cast<char>((i * 2654435761u) >> 13);
        test::write_file(file, text);
    };
    for (const auto& f : page_files()) put(f.path, f.bytes);
    put("/frame.bin", sizes.frame_bytes);
    const auto bulk = docroot / "bulk.bin";
    std::ofstream(bulk).close();
    std::filesystem::resize_file(bulk, kBulkFileBytes);
}

// --- Measures ---------------------------------------------------------------------------------

struct Figures {
    std::vector<double> bulk_mbytes_s;
    std::vector<double> page_ms;
    std::vector<double> frame_ms;
    int frames_late = -1;
    std::vector<double> first_byte_ms;
};

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double bulk(std::uint16_t port, std::uint64_t bytes) {
    bench::HttpConnection c(port);
    const auto f = c.get("/bulk.bin", bytes);
    return bench::mb_per_s(f.body_bytes, std::chrono::duration<double>(f.last_byte - f.first_byte).count());
}

// Fresh connections each load, the HTML first, then the rest over six connections.
double page_load(std::uint16_t port) {
    const auto files = page_files();
    const auto start = Clock::now();
    std::atomic<std::size_t> next{1};
    std::vector<std::string> failures(kConnectionsPerPage);
    std::vector<std::thread> workers;
    {
        auto first = std::make_unique<bench::HttpConnection>(port);
        first->get(files[0].path);
        for (int w = 0; w < kConnectionsPerPage; ++w) {
            std::unique_ptr<bench::HttpConnection> mine = w == 0 ? std::move(first) : nullptr;
            workers.emplace_back([&, w, mine = std::move(mine)]() mutable {
                try {
                    if (!mine) mine = std::make_unique<bench::HttpConnection>(port);
                    for (std::size_t i; (i = next++) < files.size();) mine->get(files[i].path);
                } catch (const std::exception& e) {
                    failures[w] = e.what();
                }
            });
        }
    }
    for (auto& t : workers) t.join();
    for (const auto& f : failures)
        if (!f.empty()) throw std::runtime_error("page load: " + f);
    return ms_between(start, Clock::now());
}

// Frames on one connection while a bulk download runs on another. Each frame is asked for at its
// due time whether or not the previous one is in (pipelined, as a stream of frames flows), so its
// delay (due time to last byte, one round trip included) does not pile up behind a slow one. Late:
// more than one period behind the run's quickest frame, which stands for the unloaded path.
void live_view(std::uint16_t port, Figures& out) {
    bench::HttpConnection load(port);
    std::string load_failure;
    std::thread loader([&] {
        try {
            load.get("/bulk.bin");
        } catch (const std::exception& e) {
            load_failure = e.what();
        }
    });
    bench::HttpConnection frames(port);
    // Give the bulk download a second to fill the bottleneck's queue.
    std::this_thread::sleep_for(1s);
    const auto start = Clock::now();
    std::string ask_failure;
    std::thread asker([&] {
        try {
            for (int i = 0; i < kFrames; ++i) {
                std::this_thread::sleep_until(start + kFramePeriod * i);
                frames.send_get("/frame.bin");
            }
        } catch (const std::exception& e) {
            ask_failure = e.what();
        }
    });
    std::vector<double> delays;
    try {
        for (int i = 0; i < kFrames; ++i)
            delays.push_back(ms_between(start + kFramePeriod * i, frames.read_answer().last_byte));
    } catch (...) {
        frames.abort();
        load.abort();
        asker.join();
        loader.join();
        throw;
    }
    asker.join();
    load.abort();
    loader.join();
    const double quickest = *std::min_element(delays.begin(), delays.end());
    const double period = std::chrono::duration<double, std::milli>(kFramePeriod).count();
    out.frames_late = static_cast<int>(
        std::count_if(delays.begin(), delays.end(), [&](double d) { return d - quickest > period; }));
    out.frame_ms = std::move(delays);
}

// --- Paths ------------------------------------------------------------------------------------

struct PathSpec {
    const char* label;
    enum class Via { ours, ssh } via;
    bench::WanRoute route;
};

// One row per path; the relay's UDP carrier is one more entry ({"relay_udp", ours, {true, "udp"}}).
const std::vector<PathSpec>& path_specs() {
    static const std::vector<PathSpec> paths = {
        {"direct", PathSpec::Via::ours, {.relayed = false, .relay_carrier = ""}},
        {"relay_udp", PathSpec::Via::ours, {.relayed = true, .relay_carrier = "udp"}},
        {"relay_tcp", PathSpec::Via::ours, {.relayed = true, .relay_carrier = "tcp"}},
        {"ssh", PathSpec::Via::ssh, {}},
    };
    return paths;
}

struct Options {
    bool quick = false;
    bool json = false;
    std::vector<std::string> paths;  // empty: all
};

bool wanted(const Options& o, const PathSpec& p) {
    return o.paths.empty() || std::find(o.paths.begin(), o.paths.end(), p.label) != o.paths.end();
}

struct Repeats {
    int bulk, pages, first_bytes;
};

Repeats repeats_for(const Options& o, std::uint64_t rate_bps) {
    if (o.quick) return {1, 3, 2};
    // A page on the bad line takes seconds even at the link's rate.
    return {2, rate_bps && rate_bps < 10'000'000 ? 3 : 5, 3};
}

// A path's figures, each measure on its own so one failure leaves the others.
Figures measure_path(const PathSpec& path, const bench::WanTarget& target, const Sizes& sizes,
                     const Repeats& n, bench::SshTunnel* ssh) {
    Figures fig;
    const auto note = [&](const char* what, const std::exception& e) {
        std::fprintf(stderr, "wan_bench: %s %s: %s\n", path.label, what, e.what());
    };
    std::unique_ptr<bench::WanViewer> viewer;
    std::uint16_t port = 0;
    if (path.via == PathSpec::Via::ours) {
        viewer = std::make_unique<bench::WanViewer>();
        if (auto why = viewer->start(target, path.route); !why.empty()) {
            std::fprintf(stderr, "wan_bench: %s: %s\n", path.label, why.c_str());
            return fig;
        }
        port = viewer->port();
    } else {
        port = ssh->port();
    }
    std::fprintf(stderr, "wan_bench: %s: bulk\n", path.label);
    for (int i = 0; i < n.bulk; ++i) {
        try {
            fig.bulk_mbytes_s.push_back(bulk(port, sizes.bulk_bytes));
        } catch (const std::exception& e) {
            note("bulk", e);
        }
    }
    std::fprintf(stderr, "wan_bench: %s: page loads\n", path.label);
    for (int i = 0; i < n.pages; ++i) {
        try {
            fig.page_ms.push_back(page_load(port));
        } catch (const std::exception& e) {
            note("page load", e);
        }
    }
    std::fprintf(stderr, "wan_bench: %s: live view\n", path.label);
    try {
        live_view(port, fig);
    } catch (const std::exception& e) {
        note("live view", e);
    }
    viewer.reset();
    std::fprintf(stderr, "wan_bench: %s: first byte\n", path.label);
    for (int i = 0; i < n.first_bytes; ++i) {
        try {
            if (path.via == PathSpec::Via::ours) {
                const auto start = Clock::now();
                bench::WanViewer fresh;
                if (auto why = fresh.start(target, path.route); !why.empty()) throw std::runtime_error(why);
                bench::HttpConnection c(fresh.port());
                fig.first_byte_ms.push_back(ms_between(start, c.get("/index.html").first_byte));
            } else {
                const auto start = Clock::now();
                ssh->restart_client();
                // The forward listens once ssh's session is up; until then connects are refused.
                std::unique_ptr<bench::HttpConnection> c;
                while (!c) {
                    try {
                        c = std::make_unique<bench::HttpConnection>(ssh->port());
                    } catch (const std::exception&) {
                        if (Clock::now() - start > 30s) throw;
                        std::this_thread::sleep_for(2ms);
                    }
                }
                fig.first_byte_ms.push_back(ms_between(start, c->get("/index.html").first_byte));
            }
        } catch (const std::exception& e) {
            note("first byte", e);
        }
    }
    return fig;
}

// --- Output -----------------------------------------------------------------------------------

struct Row {
    const char* measure;  // the JSON name
    const char* title;
    std::function<double(const Figures&)> value;
    bool higher_is_better;
};

const std::vector<Row>& rows() {
    static const std::vector<Row> r = {
        {"bulk_mbytes_s", "bulk MB/s", [](const Figures& f) { return bench::median(f.bulk_mbytes_s); }, true},
        {"page_load_ms_p50", "page load p50 ms", [](const Figures& f) { return bench::median(f.page_ms); },
         false},
        {"page_load_ms_p95", "page load p95 ms",
         [](const Figures& f) { return bench::percentile(f.page_ms, 0.95); }, false},
        {"frame_delay_ms_p50", "frame delay p50 ms",
         [](const Figures& f) { return bench::percentile(f.frame_ms, 0.5); }, false},
        {"frame_delay_ms_p95", "frame delay p95 ms",
         [](const Figures& f) { return bench::percentile(f.frame_ms, 0.95); }, false},
        {"frames_late", "frames late (of 40)",
         [](const Figures& f) { return f.frames_late < 0 ? NAN : static_cast<double>(f.frames_late); },
         false},
        {"first_byte_ms", "first byte ms", [](const Figures& f) { return bench::median(f.first_byte_ms); },
         false},
    };
    return r;
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void print_json(const std::string& link, const std::map<std::string, Figures>& by_path) {
    for (const auto& path : path_specs()) {
        const auto it = by_path.find(path.label);
        if (it == by_path.end()) continue;
        for (const auto& row : rows()) {
            const double v = row.value(it->second);
            if (std::isnan(v)) continue;
            std::printf("{\"link\": %s, \"path\": \"%s\", \"measure\": \"%s\", \"value\": %.3f}\n",
                        json_string(link).c_str(), path.label, row.measure, v);
        }
    }
    std::fflush(stdout);
}

void print_table(const bench::LinkProfile& profile, std::uint64_t rate_bps, const Sizes& sizes,
                 const std::map<std::string, Figures>& by_path) {
    std::printf("\n%s (%s): %s\n", profile.name.c_str(), profile.where.c_str(), profile.figures.c_str());
    std::printf("  bulk %.0f MB, frames %.0f KB, page 2.6 MB\n", static_cast<double>(sizes.bulk_bytes) / 1e6,
                static_cast<double>(sizes.frame_bytes) / 1e3);
    std::printf("  %-22s", "");
    for (const auto& p : path_specs()) std::printf(" %11s", p.label);
    for (const auto& p : path_specs())
        if (p.via != PathSpec::Via::ssh) std::printf(" %14s", (std::string(p.label) + "/ssh").c_str());
    std::printf("\n");
    const auto value = [&](const Row& row, const char* label) {
        const auto it = by_path.find(label);
        return it == by_path.end() ? NAN : row.value(it->second);
    };
    for (const auto& row : rows()) {
        std::printf("  %-22s", row.title);
        for (const auto& p : path_specs()) std::printf(" %11.1f", value(row, p.label));
        const double ssh = value(row, "ssh");
        for (const auto& p : path_specs())
            if (p.via != PathSpec::Via::ssh) std::printf(" %13.2fx", value(row, p.label) / ssh);
        std::printf("\n");
    }
    if (rate_bps) {
        std::printf("  %-22s", "bulk / link rate");
        const double link_mbytes = static_cast<double>(rate_bps) / 8e6;
        for (const auto& p : path_specs())
            std::printf(" %10.0f%%", 100 * value(rows()[0], p.label) / link_mbytes);
        std::printf("\n");
    }
    std::fflush(stdout);
}

// --- One link ---------------------------------------------------------------------------------

std::map<std::string, Figures> run_link(const bench::LinkProfile& profile, std::uint64_t rate_bps,
                                        const Options& options) {
    test::NetnsLab lab;
    const std::string view = lab.add_namespace("view");
    const std::string host = lab.add_namespace("host");
    test::EmulatedLink link(view, host, test::EmulatedLink::Options{.figures = profile.figures});
    const Sizes sizes = sizes_for(rate_bps);
    bench::WanSite site(lab, bench::WanSiteOptions{.ns = host,
                                                   .address = link.address_b(),
                                                   .host_binary = ORVIK_HOST_BIN,
                                                   .relay_binary = ORVIK_RELAY_BIN});
    write_content(site.docroot(), sizes);
    const Repeats n = repeats_for(options, rate_bps);

    std::map<std::string, Figures> by_path;
    std::string failure;
    // The viewer's side runs in a thread that entered the viewer's namespace: the runtime's
    // threads, the clients' sockets and ssh all start from there.
    std::thread viewer_side([&] {
        try {
            const int fd = ::open(("/var/run/netns/" + view).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter " + view);
            ::close(fd);
            bench::SshTunnel ssh;
            const bool with_ssh = std::any_of(path_specs().begin(), path_specs().end(), [&](const auto& p) {
                return p.via == PathSpec::Via::ssh && wanted(options, p);
            });
            bench::SshdSite sshd{
                .wrap = [&](std::vector<std::string> argv) { return lab.exec_argv(host, std::move(argv)); },
                .address = link.address_b(),
                .port = bench::WanSite::kSshdPort};
            if (with_ssh) {
                if (auto why = ssh.start(bench::WanSite::kGatewayPort, false, sshd); !why.empty())
                    throw std::runtime_error("ssh -L: " + why);
            }
            bench::WanTarget target{
                .pairing_code = site.pairing_code(),
                .direct = {boost::asio::ip::make_address(link.address_b()), bench::WanSite::kHostPort},
                .relay_url = site.relay_url()};
            for (const auto& path : path_specs()) {
                if (wanted(options, path)) by_path[path.label] = measure_path(path, target, sizes, n, &ssh);
            }
            if (with_ssh) ssh.stop();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    viewer_side.join();
    if (!failure.empty()) throw std::runtime_error(failure);
    const auto stats = link.stop();
    std::fprintf(stderr, "wan_bench: %s: link dropped %llu packets viewer->host, %llu host->viewer\n",
                 profile.name.c_str(), static_cast<unsigned long long>(stats.a_to_b.dropped_total()),
                 static_cast<unsigned long long>(stats.b_to_a.dropped_total()));
    return by_path;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::vector<bench::LinkProfile> profiles;
    std::vector<std::string> picked;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--quick") {
            options.quick = true;
        } else if (flag == "--json") {
            options.json = true;
        } else if (flag == "--profile" && i + 1 < argc) {
            picked.emplace_back(argv[++i]);
        } else if (flag == "--path" && i + 1 < argc) {
            options.paths.emplace_back(argv[++i]);
        } else if (flag == "--link" && i + 1 < argc) {
            const std::string figures = argv[++i];
            profiles.push_back({figures, figures, "given by --link"});
        } else {
            std::fprintf(stderr,
                         "usage: wan_bench [--profile NAME]... [--link FIGURES] [--path LABEL]... [--quick] "
                         "[--json]\n");
            return 2;
        }
    }
    const bool all = picked.empty() && profiles.empty();
    for (const auto& p : bench::link_profiles()) {
        if (all || std::find(picked.begin(), picked.end(), p.name) != picked.end()) profiles.push_back(p);
    }
    if (profiles.empty()) {
        std::fprintf(stderr, "wan_bench: no such profile\n");
        return 2;
    }
    if (auto why = test::NetnsLab::unavailable_reason()) {
        std::fprintf(stderr, "wan_bench: %s\n", why->c_str());
        return 1;
    }
    int status = 0;
    for (const auto& profile : profiles) {
        const auto figures = linkemu::parse_figures(profile.figures);
        if (!figures) {
            std::fprintf(stderr, "wan_bench: %s: %s\n", profile.name.c_str(), figures.error().text().c_str());
            return 2;
        }
        try {
            const auto by_path = run_link(profile, figures->rate_bps, options);
            if (options.json) {
                print_json(profile.name, by_path);
            } else {
                print_table(profile, figures->rate_bps, sizes_for(figures->rate_bps), by_path);
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "wan_bench: %s: %s\n", profile.name.c_str(), e.what());
            status = 1;
        }
    }
    return status;
}
