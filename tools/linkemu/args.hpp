/*
 * Defines what the command line can set, with the defaults and the usage text. parse_args starts
 * from a default Options and overwrites what the flags name, so a value given here holds whenever
 * its flag is absent.
 */
#pragma once
// orvik-linkemu's command line.

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "linkemu/link.hpp"
#include "linkemu/tun_port.hpp"

namespace orvik::linkemu {

// Written by hand: a flag or default that changes in parse_args or Options has to change here too.
inline constexpr const char* kUsage =
    "usage: orvik-linkemu tun --ns-a NETNS --ns-b NETNS [--addr-a IPV4] [--addr-b IPV4] [--dev NAME]\n"
    "                         [--mtu BYTES] [LINK OPTIONS]\n"
    "       orvik-linkemu udp --listen ADDR:PORT --forward ADDR:PORT [LINK OPTIONS]\n"
    "link options:\n"
    "  --link FIGURES     both directions, e.g. rate=20mbit,rtt=60ms,jitter=5ms,loss=1%,burst=4\n"
    "                     (keys: rate queue delay rtt jitter loss burst reorder reorder_gap)\n"
    "  --a-to-b FIGURES   one direction, on top of --link (udp: a is the listening side)\n"
    "  --b-to-a FIGURES\n"
    "  --seed N           the same seed and packets give the same drops and delays (default 1)\n"
    "  --blackhole-after-ms A --blackhole-for-ms B   nothing crosses from A ms after the start for B ms\n"
    "  --loss-for-ms L    loss and bursts end L ms after the first packet (\"loss over\")\n";

enum class Mode { tun, udp };

struct Options {
    Mode mode = Mode::tun;
    // The two ends mirror each other, each one's peer being the other's address. The namespace has
    // no default, and parse_args refuses tun mode without one.
    TunEnd a{"", "lemu0", "10.201.0.1", "10.201.0.2", 1500};
    TunEnd b{"", "lemu0", "10.201.0.2", "10.201.0.1", 1500};
    std::string listen;
    std::string forward;
    Figures a_to_b;
    Figures b_to_a;
    Schedule schedule;
    std::uint64_t seed = 1;
};

// The options, or what is wrong with the command line.
Result<Options> parse_args(const std::vector<std::string>& args);

}  // namespace orvik::linkemu
