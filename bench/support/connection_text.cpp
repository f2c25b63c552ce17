/*
 * Turns a connection's path and its counters into single lines of text for a person to read. Both
 * functions only read the struct passed in and share no state.
 */
#include "support/connection_text.hpp"

#include <cstdint>
#include <cstdio>

namespace orvik::bench {

std::string path_text(const transport::PathInfo& path) {
    switch (path.kind) {
        case transport::PathInfo::Kind::Direct:
            return "direct " + path.remote.address().to_string() + ":" + std::to_string(path.remote.port());
        case transport::PathInfo::Kind::Relay:
            return "relay " + path.relay_url;
        case transport::PathInfo::Kind::None:
            // Leaves the switch for the final return, which also covers a kind outside the three
            // cases.
            break;
    }
    return "none";
}

std::string stats_text(const transport::ConnectionStats& s) {
    // Varargs are not converted to match the format, so each 64-bit counter is cast to the exact
    // type %llu expects.
    const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    // The largest 64-bit value stands for no threshold and prints as "none"; otherwise 65536 gives
    // "64 KiB", with fractions dropped.
    const std::string ssthresh =
        s.ssthresh == UINT64_MAX ? "none" : std::to_string(s.ssthresh / 1024) + " KiB";
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "cwnd %llu KiB, ssthresh %s, srtt %lld us (min %lld), pto_count %llu, congestion events "
                  "%llu, packets %llu sent in %llu batches / %llu received, write passes %llu (%llu empty), "
                  "timer wake-ups %llu, datagram %zu B",
                  u(s.cwnd / 1024), ssthresh.c_str(), static_cast<long long>(s.smoothed_rtt.count()),
                  static_cast<long long>(s.min_rtt.count()), u(s.pto_count), u(s.congestion_events),
                  u(s.packets_sent), u(s.batches_sent), u(s.packets_received), u(s.write_passes),
                  u(s.empty_write_passes), u(s.timer_wakeups), s.datagram_size);
    return buf;
}

}  // namespace orvik::bench
