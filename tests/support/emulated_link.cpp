/*
 * Runs the link emulator as a child process and talks to it through arguments, signals and its
 * standard output. The constructor turns the options into a command line and blocks until the
 * child prints its ready line. Counters come back as text lines with a fixed prefix followed by
 * JSON; both stats() and stop() take the newest such line and parse it. They differ in what makes
 * that line current: stats() signals and waits for one more line, stop() ends the child and drains
 * its output.
 */
#include "support/emulated_link.hpp"

#include <signal.h>

#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "common/json.hpp"
#include "support/eventually.hpp"

#ifndef ORVIK_LINKEMU_PATH
#error "ORVIK_LINKEMU_PATH must name the orvik-linkemu executable"
#endif

namespace orvik::test {
namespace {

using namespace std::chrono_literals;

// The trailing space is part of the prefix: parse_stats cuts exactly this many characters, so that
// the JSON starts right after it.
constexpr std::string_view kStats = "stats ";
constexpr auto kAnswerTimeout = 10s;

LinkWayStats way_stats(const Json& j) {
    LinkWayStats s;
    s.packets_in = j.at("packets_in").get<std::uint64_t>();
    s.bytes_in = j.at("bytes_in").get<std::uint64_t>();
    s.packets_out = j.at("packets_out").get<std::uint64_t>();
    s.bytes_out = j.at("bytes_out").get<std::uint64_t>();
    s.reordered = j.at("reordered").get<std::uint64_t>();
    s.queue_peak_bytes = j.at("queue_peak_bytes").get<std::uint64_t>();
    // Reasons are taken as they come, so a new one enters the map and dropped_total() without a
    // change here.
    for (const auto& [reason, count] : j.at("dropped").items())
        s.dropped[reason] = count.get<std::uint64_t>();
    return s;
}

// The line must start with kStats, as those from last_stats_line do; the prefix is cut unchecked.
LinkStats parse_stats(const std::string& line) {
    const auto json = read_json(std::string_view(line).substr(kStats.size()));
    if (!json) throw std::runtime_error("unreadable counters: " + line);
    return {way_stats(json->at("a_to_b")), way_stats(json->at("b_to_a"))};
}

// Searches backwards because counter lines pile up over the child's life and only the newest is
// current.
std::string last_stats_line(const ChildProcess& child) {
    const auto lines = child.stdout_lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->starts_with(kStats)) return *it;
    }
    throw std::runtime_error("the link printed no counters");
}

}  // namespace

std::string LinkFigures::text() const {
    char buffer[256];
    // A rate of 20 and an rtt of 60000 with the other defaults give
    // "rate=20mbit,rtt=60000us,jitter=0us,loss=0%,burst=1". %.6g keeps six significant digits, so
    // a rate of 1234.567 is passed on as 1234.57.
    std::snprintf(buffer, sizeof buffer, "rate=%.6gmbit,rtt=%lldus,jitter=%lldus,loss=%.6g%%,burst=%.6g",
                  rate_mbit, static_cast<long long>(rtt.count()), static_cast<long long>(jitter.count()),
                  loss_percent, burst);
    std::string out = buffer;
    if (queue_bytes > 0) out += ",queue=" + std::to_string(queue_bytes) + "b";
    return out;
}

std::uint64_t LinkWayStats::dropped_total() const {
    std::uint64_t total = 0;
    for (const auto& [reason, count] : dropped) total += count;
    return total;
}

EmulatedLink::EmulatedLink(const std::string& ns_a, const std::string& ns_b, const Options& options) {
    const std::string net = "10.201." + std::to_string(options.subnet) + ".";
    address_a_ = net + "1";
    address_b_ = net + "2";
    device_ = "lemu" + std::to_string(options.subnet);
    std::vector<std::string> argv{ORVIK_LINKEMU_PATH,
                                  "tun",
                                  "--ns-a",
                                  ns_a,
                                  "--ns-b",
                                  ns_b,
                                  "--addr-a",
                                  address_a_,
                                  "--addr-b",
                                  address_b_,
                                  "--dev",
                                  device_,
                                  "--seed",
                                  std::to_string(options.seed)};
    const std::pair<const char*, const std::string*> figures[] = {
        {"--link", &options.figures}, {"--a-to-b", &options.a_to_b}, {"--b-to-a", &options.b_to_a}};
    for (const auto& [flag, value] : figures) {
        // An empty figure leaves out its flag as well, so no flag is passed without a value.
        if (value->empty()) continue;
        argv.push_back(flag);
        argv.push_back(*value);
    }
    process_ = std::make_unique<ChildProcess>(argv, ChildOptions{{}, "linkemu", true});
    if (!process_->wait_for_line("ready ", kAnswerTimeout))
        throw std::runtime_error("orvik-linkemu did not come up: " + process_->stderr_text());
}

EmulatedLink::~EmulatedLink() {
    if (!process_) return;
    process_->terminate();
    process_->wait(kAnswerTimeout);
}

std::size_t EmulatedLink::stats_lines() const {
    std::size_t n = 0;
    for (const auto& line : process_->stdout_lines()) n += line.starts_with(kStats);
    return n;
}

LinkStats EmulatedLink::stats() {
    // Counted before the signal: an answer printed before a later count would be included in it,
    // and the wait below would time out.
    const auto before = stats_lines();
    ::kill(process_->pid(), SIGUSR2);
    if (!eventually([&] { return stats_lines() > before; }, kAnswerTimeout))
        throw std::runtime_error("orvik-linkemu did not report its counters: " + process_->stderr_text());
    return parse_stats(last_stats_line(*process_));
}

LinkStats EmulatedLink::stop() {
    process_->terminate();
    const auto status = process_->wait(kAnswerTimeout);
    if (!status || !status->exited || status->code != 0)
        throw std::runtime_error("orvik-linkemu did not end cleanly: " + process_->stderr_text());
    // The exit can be noticed before the last output has been read, so the final counters are
    // looked up only after the output has ended.
    process_->wait_for_output_end(kAnswerTimeout);
    return parse_stats(last_stats_line(*process_));
}

}  // namespace orvik::test
