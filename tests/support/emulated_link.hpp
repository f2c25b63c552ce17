#pragma once
// A link of given figures between two network namespaces: orvik-linkemu joining them through a TUN
// device in each, so that whatever runs there (TCP, our QUIC, ssh, curl) meets a bottleneck, delay,
// jitter and loss. For tests and benches; needs root, like the namespaces themselves.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "support/process.hpp"

namespace orvik::test {

// The figures of a link, both directions alike.
struct LinkFigures {
    double rate_mbit = 0;  // bottleneck rate in Mbit/s; 0: none
    std::chrono::microseconds rtt{0};
    std::chrono::microseconds jitter{0};  // each direction's delay varies within ±jitter
    double loss_percent = 0;              // each direction
    double burst = 1;                     // mean loss run in packets; above 1, Gilbert–Elliott bursts
    std::uint64_t queue_bytes = 0;        // the bottleneck's drop-tail queue; 0: one bandwidth-delay product

    // The form orvik-linkemu reads ("rate=20mbit,rtt=60000us,...").
    std::string text() const;
};

// One direction's counters as the emulator reports them.
struct LinkWayStats {
    std::uint64_t packets_in = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t packets_out = 0;
    std::uint64_t bytes_out = 0;
    std::uint64_t reordered = 0;
    std::uint64_t queue_peak_bytes = 0;
    std::map<std::string, std::uint64_t> dropped;  // by reason: blackhole, loss, burst, queue, io

    std::uint64_t dropped_total() const;
    // Packets still inside the link (queued or in its delay line).
    std::uint64_t in_flight() const { return packets_in - packets_out - dropped_total(); }
};

struct LinkStats {
    LinkWayStats a_to_b;
    LinkWayStats b_to_a;
};

class EmulatedLink {
public:
    struct Options {
        std::string figures{};  // both directions: LinkFigures::text() or orvik-linkemu's own form
        std::string a_to_b{};   // on top of figures, one direction only
        std::string b_to_a{};
        std::uint64_t seed = 1;
        // ns_a gets 10.201.<subnet>.1 and ns_b 10.201.<subnet>.2 on device lemu<subnet>, so that
        // one namespace can hold the ends of several links.
        int subnet = 0;
    };

    // Starts orvik-linkemu and returns once both devices are up. Throws std::runtime_error with
    // what the emulator said when it does not come up.
    EmulatedLink(const std::string& ns_a, const std::string& ns_b, const Options& options);
    ~EmulatedLink();  // stops the emulator; its devices go with it
    EmulatedLink(const EmulatedLink&) = delete;
    EmulatedLink& operator=(const EmulatedLink&) = delete;

    const std::string& address_a() const { return address_a_; }
    const std::string& address_b() const { return address_b_; }
    const std::string& device() const { return device_; }

    // The counters now (asked with SIGUSR2). Throws when the emulator does not answer.
    LinkStats stats();
    // Ends the emulator and returns its last counters; throws when it does not end cleanly.
    LinkStats stop();

    ChildProcess& process() { return *process_; }

private:
    std::size_t stats_lines() const;

    std::string address_a_;
    std::string address_b_;
    std::string device_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace orvik::test
