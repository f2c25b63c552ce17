/*
 * Starts the relay as a child, learns its port from the line it prints, and reads its counters
 * with a plain HTTP request over a loopback socket. The port is the state the rest hangs on: the
 * URL and the counter request are both built from it. Counters come back as a map under short
 * names, and two such maps are subtracted to get the growth over a run.
 */
#include "support/relay_process.hpp"

#include <unistd.h>

#include <chrono>
#include <sstream>

#include "support/loopback.hpp"
#include "support/process_usage.hpp"

namespace orvik::bench {

RelayProcess::RelayProcess(const std::string& binary)
    : child_({binary, "--listen", "127.0.0.1:0"},
             test::ChildOptions{.env = {}, .label = "relay", .echo_stderr = false}) {
    // It prints "listen <addr:port>" once bound.
    const auto line = child_.wait_for_line("listen ", std::chrono::seconds(10));
    if (line) port_ = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
}

RelayProcess::~RelayProcess() {
    child_.terminate();
    child_.wait(std::chrono::seconds(5));
}

std::string RelayProcess::problem() const {
    return "orvik-relay did not start: " + child_.stderr_text();
}

std::string RelayProcess::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

double RelayProcess::cpu() const {
    // This reads the live process, so take the figure while the relay still runs; afterwards it
    // falls to 0.
    return cpu_of(child_.pid());
}

std::map<std::string, long long> RelayProcess::metrics() const {
    std::map<std::string, long long> out;
    const int fd = connect_loopback(port_);
    if (fd < 0) return out;
    const std::string request =
        "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return out;
    }
    std::string answer;
    char buf[4096];
    // The request asks for "Connection: close", so reading until the stream ends collects the
    // whole answer without parsing a length.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const auto body = answer.find("\r\n\r\n");
    if (body == std::string::npos) return out;
    // The Prometheus samples under the short names the benchmarks use.
    static const std::map<std::string, std::string> kShortNames = {
        {"orvik_relay_frames_forwarded_total", "frames_forwarded_total"},
        {"orvik_relay_forwarded_bytes_total", "bytes_forwarded_total"},
        {"orvik_relay_frames_dropped_total{reason=\"queue_full\"}", "frames_dropped_total"},
        {"orvik_relay_frames_dropped_total{reason=\"unroutable\"}", "frames_unroutable_total"},
    };
    std::istringstream in(answer.substr(body + 4));
    std::string line;
    while (std::getline(in, line)) {
        // The value follows the last space, and everything before it, labels included, must match
        // a key exactly. A sample `orvik_relay_frames_dropped_total{reason="queue_full"} 7`
        // becomes frames_dropped_total = 7.
        const auto space = line.rfind(' ');
        if (line.empty() || line.front() == '#' || space == std::string::npos) continue;
        if (auto known = kShortNames.find(line.substr(0, space)); known != kShortNames.end()) {
            out[known->second] = std::stoll(line.substr(space + 1));
        }
    }
    return out;
}

long long counter_delta(const std::map<std::string, long long>& before,
                        const std::map<std::string, long long>& after, const std::string& name) {
    const auto a = before.find(name), b = after.find(name);
    // Readings of 120 and then 150 give 30. An empty map from a failed reading takes the 0 branch.
    return a == before.end() || b == after.end() ? 0 : b->second - a->second;
}

}  // namespace orvik::bench
