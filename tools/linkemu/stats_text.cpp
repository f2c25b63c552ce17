/*
 * Turns the counters of a link's two directions into JSON or a line of text, in both forms walking
 * the drop reasons by index, so that a reason's numeric value must also be its slot in `dropped`.
 */
#include "linkemu/stats_text.hpp"

#include "common/json.hpp"

namespace orvik::linkemu {
namespace {

// Reasons with a zero count are written too, so a reader finds the same keys whatever happened on
// the link.
Json way_json(const Counters& c) {
    Json dropped = Json::object();
    for (std::size_t i = 0; i < kDropReasons; ++i)
        dropped[std::string(drop_reason_name(DropReason(i)))] = c.dropped[i];
    return Json{{"packets_in", c.packets_in},   {"bytes_in", c.bytes_in},
                {"packets_out", c.packets_out}, {"bytes_out", c.bytes_out},
                {"reordered", c.reordered},     {"queue_peak_bytes", c.queue_peak_bytes},
                {"dropped", std::move(dropped)}};
}

std::string way_summary(const char* name, const Counters& c) {
    std::string out = std::string(name) + " in " + std::to_string(c.packets_in) + " out " +
                      std::to_string(c.packets_out) + " dropped";
    bool any = false;
    for (std::size_t i = 0; i < kDropReasons; ++i) {
        if (c.dropped[i] == 0) continue;
        out += " " + std::string(drop_reason_name(DropReason(i))) + " " + std::to_string(c.dropped[i]);
        any = true;
    }
    // Without drops the text would stop at the bare word "dropped"; "none" completes it, as in
    // "a>b in 5 out 5 dropped none".
    return any ? out : out + " none";
}

}  // namespace

std::string stats_json(const Link& link) {
    const Json stats{{"a_to_b", way_json(link.way(Way::a_to_b).counters())},
                     {"b_to_a", way_json(link.way(Way::b_to_a).counters())}};
    return write_json(stats).value();  // numbers and ASCII keys only: always valid
}

std::string stats_summary(const Link& link) {
    return way_summary("a>b", link.way(Way::a_to_b).counters()) + "; " +
           way_summary("b>a", link.way(Way::b_to_a).counters());
}

}  // namespace orvik::linkemu
