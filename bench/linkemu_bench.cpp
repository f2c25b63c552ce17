// The emulated link's own check: for each named link profile (or one given with --link), what
// sockets in the two namespaces measure across orvik-linkemu, beside what it was given. Round trip
// by serial UDP echoes, loss by one-way probes well below the rate, the rate the link delivers by a
// UDP flood at 1.5 times it, and what one TCP flow gets. Needs root (network namespaces).
//
//   linkemu_bench [--link FIGURES] [--only NAME]

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "linkemu/figures.hpp"
#include "support/emulated_link.hpp"
#include "support/link_profiles.hpp"
#include "support/netns.hpp"
#include "support/netns_sockets.hpp"
#include "support/stats.hpp"

namespace {

using namespace std::chrono_literals;
using namespace orvik;
using Clock = std::chrono::steady_clock;

// Base port. The round trips use it as is, and loss, flood and TCP add 1, 2 and 3, so a late
// datagram from one measurement can't be counted by the next.
constexpr std::uint16_t kPort = 7000;
constexpr std::size_t kProbeBytes = 100;   // UDP payload; 128 bytes on the wire
constexpr std::size_t kFloodBytes = 1200;  // 1228 on the wire
constexpr double kWireOverhead = 28;       // IPv4 and UDP headers
// With 3000 probes a single lost one moves the result by about 0.03 %.
constexpr std::uint32_t kLossProbes = 3000;

// A zero can also mean that there is no figure: no echo came back, the link has no rate to flood,
// or fewer than two flood packets arrived.
struct Measured {
    double rtt_min_ms = 0, rtt_median_ms = 0;
    double loss = 0;
    double flood_bps = 0;
    double tcp_bps = 0;
};

// One link between two fresh namespaces and the measurements across it. The figures come in twice,
// as text for the link and parsed for pacing the traffic, and both must describe the same link.
class Bench {
public:
    Bench(test::NetnsLab& lab, const std::string& figures, const linkemu::Figures& f)
        : a_(lab.add_namespace("view")), b_(lab.add_namespace("host")), figures_(f) {
        link_ = std::make_unique<test::EmulatedLink>(a_, b_, test::EmulatedLink::Options{.figures = figures});
    }

    // The measurements run one after another because they share the link. The two light ones go
    // first, before the flood and the TCP flow load it.
    Measured run() {
        Measured m;
        round_trips(m);
        m.loss = loss();
        m.flood_bps = flood();
        m.tcp_bps = tcp();
        return m;
    }

private:
    void round_trips(Measured& m) {
        test::UdpEcho echo(test::bound_socket(b_, SOCK_DGRAM, link_->address_b(), kPort));
        auto prober = test::bound_socket(a_, SOCK_DGRAM, link_->address_a(), 0);
        const auto to = test::ipv4_address(link_->address_b(), kPort);
        std::vector<double> ms;
        // One probe is in flight at a time, so probes don't queue behind each other. Losses are
        // made up for by further tries, up to 40; with no echo at all that takes about 80 s.
        for (std::uint32_t i = 0; ms.size() < 10 && i < 40; ++i) {
            test::send_probe(prober->get(), to, i, kProbeBytes);
            if (const auto back = test::receive_probe(prober->get(), 2s); back && back->number == i)
                ms.push_back(static_cast<double>(test::steady_ns() - back->sent_ns) / 1e6);
        }
        // With no samples min_element would return end(), which must not be dereferenced.
        m.rtt_min_ms = ms.empty() ? 0 : *std::min_element(ms.begin(), ms.end());
        m.rtt_median_ms = bench::median(ms);
    }

    // Probes at a quarter of the rate at most, so that the queue drops none.
    double loss() {
        auto receiver = test::bound_socket(b_, SOCK_DGRAM, link_->address_b(), kPort + 1);
        auto sender = test::bound_socket(a_, SOCK_DGRAM, link_->address_a(), 0);
        const auto to = test::ipv4_address(link_->address_b(), kPort + 1);
        const double wire_bits = (kProbeBytes + kWireOverhead) * 8;
        // A probe is 128 bytes or 1024 bits on the wire, so at 10 Mbit/s the gap is 4096 / 10e6 =
        // 410 us and the run takes about 1.2 s. From about 20 Mbit/s up, or with no rate set, the
        // 200 us floor applies.
        const auto gap = std::chrono::duration<double>(
            figures_.rate_bps ? std::max(200e-6, wire_bits * 4 / static_cast<double>(figures_.rate_bps))
                              : 200e-6);
        const auto start = Clock::now();
        for (std::uint32_t i = 0; i < kLossProbes; ++i) {
            // Each deadline counts from the start, so a late wake-up doesn't stretch the gaps that
            // follow.
            std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(gap * (i + 1)));
            test::send_probe(sender->get(), to, i, kProbeBytes);
        }
        const auto got = test::drain_probes(receiver->get(), 1s);
        // A set, so that a duplicated probe can't stand in for a lost one: 2970 distinct numbers
        // give a loss of 0.01.
        std::set<std::uint32_t> numbers;
        for (const auto& p : got) numbers.insert(p.number);
        return 1 - static_cast<double>(numbers.size()) / kLossProbes;
    }

    // 1.5 times the rate for 1.5 s; the rate of what arrives, first to last.
    double flood() {
        // A rate of 0 means unlimited, which leaves nothing to exceed.
        if (figures_.rate_bps == 0) return 0;
        auto receiver = test::bound_socket(b_, SOCK_DGRAM, link_->address_b(), kPort + 2);
        auto sender = test::bound_socket(a_, SOCK_DGRAM, link_->address_a(), 0);
        const auto to = test::ipv4_address(link_->address_b(), kPort + 2);
        std::vector<Clock::time_point> arrivals;
        // Only this thread touches arrivals until the join below, so the vector needs no lock. It
        // ends after one second without a packet.
        std::thread sink([&] {
            while (test::receive_probe(receiver->get(), 1s)) arrivals.push_back(Clock::now());
        });
        const double per_ms =
            1.5 * static_cast<double>(figures_.rate_bps) / ((kFloodBytes + kWireOverhead) * 8) / 1000;
        const auto start = Clock::now();
        std::uint32_t sent = 0;
        for (int ms = 1; ms <= 1500; ++ms) {
            // The running total is rounded down, not each step, so fractions carry over. At 10
            // Mbit/s per_ms is 1.527, which makes 1, 3 and 4 packets due after 1, 2 and 3 ms.
            const auto due = static_cast<std::uint32_t>(per_ms * ms);
            for (; sent < due; ++sent) test::send_probe(sender->get(), to, sent, kFloodBytes);
            std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
        }
        sink.join();
        if (arrivals.size() < 2) return 0;
        const double span = std::chrono::duration<double>(arrivals.back() - arrivals.front()).count();
        // The first arrival only starts the clock, so n packets span n - 1 intervals: 101 packets
        // over 0.1 s give 9.8 Mbit/s.
        return static_cast<double>(arrivals.size() - 1) * (kFloodBytes + kWireOverhead) * 8 / span;
    }

    // One TCP flow for about two seconds' worth of the rate.
    double tcp() {
        const double rate = figures_.rate_bps ? static_cast<double>(figures_.rate_bps) : 1e9;
        // 10 Mbit/s gives 2.5 MB. The limits make the flow longer than two seconds below 4 Mbit/s
        // and shorter above 1 Gbit/s.
        const auto bytes = static_cast<std::size_t>(std::clamp(rate / 8 * 2, 1e6, 250e6));
        return test::tcp_transfer(a_, b_, link_->address_b(), kPort + 3, bytes).bits_per_second();
    }

    std::string a_, b_;
    linkemu::Figures figures_;
    std::unique_ptr<test::EmulatedLink> link_;
};

// 9.5 Mbit/s of 10 gives " ( 95 %)", eight characters, which fills the %-8s field of the table
// row. An unlimited link gets no percentage, which also avoids dividing by zero.
std::string share(double measured, std::uint64_t rate) {
    if (rate == 0) return "";
    char out[32];
    std::snprintf(out, sizeof out, " (%3.0f %%)", 100 * measured / static_cast<double>(rate));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<bench::LinkProfile> profiles = bench::link_profiles();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--link") {
            profiles = {{"given", argv[i + 1], "--link"}};
        } else if (flag == "--only") {
            // Flags act in the order given: this filters the list as it stands, and a later --link
            // replaces the result.
            std::erase_if(profiles, [&](const auto& p) { return p.name != argv[i + 1]; });
        } else {
            std::fprintf(stderr, "usage: linkemu_bench [--link FIGURES] [--only NAME]\n");
            return 2;
        }
    }
    if (auto why = test::NetnsLab::unavailable_reason()) {
        std::fprintf(stderr, "linkemu_bench: %s\n", why->c_str());
        return 1;
    }
    std::printf("%-7s %-48s %17s %15s %18s %18s\n", "link", "figures", "RTT min/med ms", "loss set/got %",
                "UDP flood Mbit/s", "one TCP Mbit/s");
    for (const auto& profile : profiles) {
        // Figures that don't parse end the whole run with status 2, before any namespace is made
        // for that profile.
        const auto figures = linkemu::parse_figures(profile.figures);
        if (!figures) {
            std::fprintf(stderr, "linkemu_bench: %s: %s\n", profile.name.c_str(),
                         figures.error().text().c_str());
            return 2;
        }
        try {
            // Each profile gets its own lab. It is declared before the bench, so the link is torn
            // down first, also when a measurement throws.
            test::NetnsLab lab;
            Bench bench(lab, profile.figures, *figures);
            const auto m = bench.run();
            char rtt[32], loss[32];
            std::snprintf(rtt, sizeof rtt, "%.1f / %.1f", m.rtt_min_ms, m.rtt_median_ms);
            std::snprintf(loss, sizeof loss, "%.2f / %.2f", figures->loss * 100, m.loss * 100);
            std::printf("%-7s %-48s %17s %15s %10.1f%-8s %10.1f%-8s\n", profile.name.c_str(),
                        profile.figures.c_str(), rtt, loss, m.flood_bps / 1e6,
                        share(m.flood_bps, figures->rate_bps).c_str(), m.tcp_bps / 1e6,
                        share(m.tcp_bps, figures->rate_bps).c_str());
            // A profile takes seconds, so its row is pushed out at once even when stdout is a pipe
            // or a file.
            std::fflush(stdout);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "linkemu_bench: %s: %s\n", profile.name.c_str(), e.what());
            return 1;
        }
    }
    return 0;
}
