#include "support/link_profiles.hpp"

namespace orvik::bench {

const std::vector<LinkProfile>& link_profiles() {
    // The LAN's queue holds a full TCP burst: there the bottleneck is the sender's own interface,
    // which queues rather than drops, while a sender in a namespace bursts into the link at memory
    // speed. Mobile jitter is ±5 ms each way, ±10 ms on the round trip; its loss comes in runs of 3.
    static const std::vector<LinkProfile> profiles = {
        {"lan", "rate=1gbit,rtt=1ms,queue=1mb", "campus LAN"},
        {"home", "rate=50mbit,rtt=30ms,loss=0.1%", "home broadband"},
        {"far", "rate=100mbit,rtt=150ms,loss=0.05%", "another continent"},
        {"mobile", "rate=20mbit,rtt=60ms,jitter=5ms,loss=1%,burst=3", "mobile, on a train"},
        {"bad", "rate=5mbit,rtt=200ms,loss=3%", "a bad line"},
    };
    return profiles;
}

}  // namespace orvik::bench
