// orvik-linkemu between two network namespaces, measured from outside: sockets in either namespace
// see the rate, delay, jitter and loss the link was given, and its counters match what they saw.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/emulated_link.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "support/netns_sockets.hpp"

namespace orvik::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kPort = 7000;

class LinkBetweenNamespaces : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = NetnsLab::unavailable_reason()) GTEST_SKIP() << *why;
        lab_ = std::make_unique<NetnsLab>();
        a_ = lab_->add_namespace("a");
        b_ = lab_->add_namespace("b");
    }

    EmulatedLink& start(const EmulatedLink::Options& options) {
        link_.reset();  // its devices' names are free again
        link_ = std::make_unique<EmulatedLink>(a_, b_, options);
        return *link_;
    }

    // The counters once every packet that entered has left or was dropped.
    LinkStats settled() {
        LinkStats s;
        const bool done = eventually(
            [&] {
                s = link_->stats();
                return s.a_to_b.in_flight() == 0 && s.b_to_a.in_flight() == 0;
            },
            10s);
        if (!done) throw std::runtime_error("packets stayed inside the link");
        return s;
    }

    // Numbered probes from a to b, `gap` apart; the numbers b received.
    std::set<std::uint32_t> one_way_probes(std::uint32_t count, std::chrono::microseconds gap) {
        auto receiver = bound_socket(b_, SOCK_DGRAM, link_->address_b(), kPort);
        auto sender = bound_socket(a_, SOCK_DGRAM, link_->address_a(), 0);
        const auto to = ipv4_address(link_->address_b(), kPort);
        for (std::uint32_t i = 0; i < count; ++i) {
            send_probe(sender->get(), to, i);
            std::this_thread::sleep_for(gap);  // pacing the probes, not waiting for anything
        }
        std::set<std::uint32_t> got;
        for (const auto& p : drain_probes(receiver->get(), 500ms)) got.insert(p.number);
        return got;
    }

    std::unique_ptr<NetnsLab> lab_;
    std::string a_, b_;
    std::unique_ptr<EmulatedLink> link_;
};

TEST_F(LinkBetweenNamespaces, ATcpTransferLandsNearTheRate) {
    constexpr double kRate = 20e6;  // bit/s
    LinkFigures figures;
    figures.rate_mbit = kRate / 1e6;
    figures.rtt = 20ms;
    start({.figures = figures.text()});

    constexpr std::size_t kBytes = 5'000'000;
    const auto t = tcp_transfer(a_, b_, link_->address_b(), kPort, kBytes);
    ASSERT_TRUE(t.failure.empty()) << t.failure;
    ASSERT_EQ(t.received, kBytes);

    const double goodput = t.bits_per_second();
    std::printf("TCP over %s: %.2f Mbit/s\n", figures.text().c_str(), goodput / 1e6);
    // Above the rate is impossible for a bottleneck (payload is less than what crosses the line);
    // TCP's own losses at the queue keep it below, but not by half.
    EXPECT_LT(goodput, kRate * 1.01);
    EXPECT_GT(goodput, kRate * 0.5);

    const auto s = settled();
    EXPECT_GE(s.a_to_b.bytes_out, kBytes);
    // Nothing but the queue may drop on this link, and nothing at all on the way back.
    for (const auto& [reason, count] : s.a_to_b.dropped) {
        if (reason != "queue") {
            EXPECT_EQ(count, 0u) << reason;
        }
    }
    EXPECT_EQ(s.b_to_a.dropped_total(), 0u);
    EXPECT_LE(s.a_to_b.queue_peak_bytes, 64u * 1024);  // 20 Mbit/s × 20 ms is below the 64 KiB floor
}

TEST_F(LinkBetweenNamespaces, AFloodIsCutToTheRateAndTheCountersSayWhy) {
    // Datagrams of 1028 bytes (with headers), four every millisecond or so: about three times what
    // 10 Mbit/s carries, into a 20 kB queue.
    constexpr std::uint32_t kBursts = 600;
    auto& link = start({.figures = "rate=10mbit,queue=20kb"});
    auto receiver = bound_socket(b_, SOCK_DGRAM, link.address_b(), kPort);
    auto sender = bound_socket(a_, SOCK_DGRAM, link.address_a(), 0);
    const auto to = ipv4_address(link.address_b(), kPort);
    std::vector<Clock::time_point> arrivals;
    std::thread sink([&] {
        while (receive_probe(receiver->get(), 1s)) arrivals.push_back(Clock::now());
    });
    for (std::uint32_t i = 0; i < kBursts * 4; ++i) {
        send_probe(sender->get(), to, i, 1000);
        if (i % 4 == 3) std::this_thread::sleep_for(1ms);  // pacing the flood, not waiting for anything
    }
    sink.join();

    const auto s = settled();
    const auto got = arrivals.size();
    EXPECT_EQ(s.a_to_b.packets_in, kBursts * 4);  // what the sender's kernel handed to the link
    EXPECT_EQ(s.a_to_b.packets_out, got);
    EXPECT_EQ(s.a_to_b.packets_in, s.a_to_b.packets_out + s.a_to_b.dropped.at("queue"));
    EXPECT_GT(s.a_to_b.dropped.at("queue"), 0u);
    EXPECT_LE(s.a_to_b.queue_peak_bytes, 20'000u);
    ASSERT_GT(got, 100u);
    // The line spaces them at its rate: no faster than 1028 bytes per 822 µs, and not much slower
    // while the queue holds some.
    const double span = std::chrono::duration<double>(arrivals.back() - arrivals.front()).count();
    const double rate = static_cast<double>(got - 1) * 1028 * 8 / span;
    std::printf("flood: %zu of %u through at %.2f Mbit/s\n", got, kBursts * 4, rate / 1e6);
    EXPECT_LT(rate, 10e6 * 1.03);
    EXPECT_GT(rate, 10e6 * 0.5);
}

TEST_F(LinkBetweenNamespaces, TheRoundTripIsTwiceTheOneWayDelay) {
    struct Case {
        const char* name;
        EmulatedLink::Options options;
        std::chrono::milliseconds rtt;
    };
    const Case cases[] = {
        {"symmetric", {.figures = "rtt=100ms"}, 100ms},
        {"asymmetric", {.a_to_b = "delay=70ms", .b_to_a = "delay=10ms"}, 80ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.options);
        UdpEcho echo(bound_socket(b_, SOCK_DGRAM, link_->address_b(), kPort));
        auto prober = bound_socket(a_, SOCK_DGRAM, link_->address_a(), 0);
        const auto to = ipv4_address(link_->address_b(), kPort);
        std::vector<std::chrono::nanoseconds> rtts;
        for (std::uint32_t i = 0; i < 10; ++i) {
            send_probe(prober->get(), to, i);
            const auto back = receive_probe(prober->get(), 5s);
            ASSERT_TRUE(back);
            ASSERT_EQ(back->number, i);
            rtts.emplace_back(steady_ns() - back->sent_ns);
        }
        std::sort(rtts.begin(), rtts.end());
        std::printf("%s: RTT min %.1f ms, median %.1f ms\n", c.name, rtts.front().count() / 1e6,
                    rtts[5].count() / 1e6);
        // Never faster than the delays; slower only by this machine's scheduling.
        EXPECT_GE(rtts.front(), c.rtt);
        EXPECT_LT(rtts[5], c.rtt + 30ms);
        link_.reset();
    }
}

TEST_F(LinkBetweenNamespaces, JitterVariesTheDelayButKeepsTheOrder) {
    // Each way 30 ms ± 10 ms: round trips between 40 and 80 ms.
    auto& link = start({.figures = "rtt=60ms,jitter=10ms"});
    UdpEcho echo(bound_socket(b_, SOCK_DGRAM, link.address_b(), kPort));
    auto prober = bound_socket(a_, SOCK_DGRAM, link.address_a(), 0);
    const auto to = ipv4_address(link.address_b(), kPort);
    std::vector<Probe> back;
    // Slow probes show each one's own jitter; fast ones (1 ms apart) would overtake each other if the
    // link let jitter reorder.
    for (std::uint32_t i = 0; i < 40; ++i) {
        send_probe(prober->get(), to, i);
        const auto one = receive_probe(prober->get(), 5s);
        ASSERT_TRUE(one);
        ASSERT_EQ(one->number, i);
        back.push_back({i, steady_ns() - one->sent_ns});  // now the round trip
    }
    for (std::uint32_t i = 40; i < 240; ++i) {
        send_probe(prober->get(), to, i);
        std::this_thread::sleep_for(1ms);  // pacing the probes, not waiting for anything
    }
    const auto fast = drain_probes(prober->get(), 500ms);

    std::vector<std::int64_t> rtts;
    for (const auto& p : back) rtts.push_back(p.sent_ns);
    std::sort(rtts.begin(), rtts.end());
    const auto low = rtts[rtts.size() / 10], high = rtts[rtts.size() * 9 / 10];
    std::printf("jitter: RTT from %.1f to %.1f ms, 10th to 90th percentile %.1f to %.1f ms\n",
                rtts.front() / 1e6, rtts.back() / 1e6, low / 1e6, high / 1e6);
    // Never below the least the delays allow; above the most only by a scheduling hiccup now and then.
    EXPECT_GE(rtts.front(), std::chrono::nanoseconds(40ms).count());
    EXPECT_LT(high, std::chrono::nanoseconds(80ms + 30ms).count());
    EXPECT_GT(high - low, std::chrono::nanoseconds(8ms).count()) << "no jitter to be seen";

    ASSERT_EQ(fast.size(), 200u);
    for (std::size_t i = 0; i < fast.size(); ++i) EXPECT_EQ(fast[i].number, 40 + i) << "reordered at " << i;
    EXPECT_EQ(settled().a_to_b.reordered, 0u);
}

TEST_F(LinkBetweenNamespaces, LossMatchesItsRateAndItsSeed) {
    constexpr std::uint32_t kProbes = 2000;
    std::set<std::uint32_t> runs[2];
    for (auto& got : runs) {
        // Loss on the way there only; the seed fixes which probes go.
        start({.a_to_b = "loss=10%", .seed = 42});
        got = one_way_probes(kProbes, 100us);
        const auto s = settled();
        EXPECT_EQ(s.a_to_b.packets_in, kProbes);
        EXPECT_EQ(s.a_to_b.dropped.at("loss"), kProbes - got.size());
        EXPECT_EQ(s.a_to_b.packets_out, got.size());
        link_.reset();
    }
    EXPECT_EQ(runs[0], runs[1]);
    const double lost = 1 - static_cast<double>(runs[0].size()) / kProbes;
    std::printf("loss: %.2f %% of %u\n", lost * 100, kProbes);
    // Binomial: one standard deviation is 0.67 %.
    EXPECT_NEAR(lost, 0.10, 0.025);
}

TEST_F(LinkBetweenNamespaces, BurstLossDropsRunsOfPackets) {
    constexpr std::uint32_t kProbes = 4000;
    start({.a_to_b = "loss=5%,burst=4", .seed = 3});
    const auto got = one_way_probes(kProbes, 100us);
    std::uint32_t lost = 0, runs = 0;
    for (std::uint32_t i = 0; i < kProbes; ++i) {
        if (got.count(i)) continue;
        ++lost;
        runs += i == 0 || got.count(i - 1);
    }
    ASSERT_GT(runs, 0u);
    std::printf("bursts: %u lost in %u runs\n", lost, runs);
    EXPECT_NEAR(static_cast<double>(lost) / kProbes, 0.05, 0.025);
    EXPECT_GT(static_cast<double>(lost) / runs, 2.5);
    const auto s = settled();
    EXPECT_EQ(s.a_to_b.dropped.at("burst"), lost);
    EXPECT_EQ(s.a_to_b.dropped.at("loss"), 0u);
}

}  // namespace
}  // namespace orvik::test
