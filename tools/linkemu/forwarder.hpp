#pragma once
// The link's event loop: packets from either port go through the Link and wait, in order of their
// release times, until the other port takes them. One thread; one epoll wait per round, whose
// timeout is the next release, so no timer is armed per packet.
//
// Signals (blocked by block_control_signals() before any thread or child exists): SIGINT and SIGTERM
// end the run, SIGUSR1 toggles the blackhole ("blackhole on" / "blackhole off" on stdout), SIGUSR2
// prints "stats <json>". "loss over" is printed when a lossy spell ends.

#include <cstdint>
#include <queue>
#include <vector>

#include "common/error.hpp"
#include "linkemu/link.hpp"
#include "linkemu/packet_port.hpp"
#include "linkemu/unique_fd.hpp"

namespace orvik::linkemu {

void block_control_signals();

class Forwarder {
public:
    // `a` and `b` outlive the forwarder; packets read from a cross the link's a_to_b way.
    Forwarder(PacketPort& a, PacketPort& b, Link& link);

    // Until SIGINT or SIGTERM (ok), or until a port breaks (its error).
    Status run();

private:
    struct Held {
        Time release;
        std::uint64_t order;  // arrival order among equal release times
        Way way;
        std::vector<std::uint8_t> bytes;
        bool operator>(const Held& other) const {
            return release != other.release ? release > other.release : order > other.order;
        }
    };

    Status read_from(Way way);
    void release_due(Time now);
    bool handle_signal();  // false: stop
    void print_line(const std::string& line);

    PacketPort& port(Way way) { return way == Way::a_to_b ? a_ : b_; }
    PacketPort& far_port(Way way) { return way == Way::a_to_b ? b_ : a_; }

    PacketPort& a_;
    PacketPort& b_;
    Link& link_;
    UniqueFd epoll_;
    UniqueFd signals_;
    std::priority_queue<Held, std::vector<Held>, std::greater<>> held_;
    std::vector<std::vector<std::uint8_t>> spare_;  // buffers of released packets, reused
    std::vector<std::uint8_t> scratch_;
    std::uint64_t next_order_ = 0;
    bool loss_over_told_ = false;
};

}  // namespace orvik::linkemu
