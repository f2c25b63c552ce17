#pragma once
// Plain sockets on 127.0.0.1 and helper programs run to their end: what the baselines are made of.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvik::bench {

// A connected socket, or -1. `no_delay` turns Nagle off, as for request-response traffic.
int connect_loopback(std::uint16_t port, bool no_delay = false);
// A listening socket on `port` (0: any; the port taken is written back), or -1.
int listen_loopback(std::uint16_t& port);
// Polls until something accepts connections on the port.
bool wait_for_port(std::uint16_t port, std::chrono::seconds limit);

// Runs a program (a path) to its end and returns its stdout lines; nullopt, with its stderr
// printed, when it failed or outlived `limit`.
std::optional<std::vector<std::string>> run_tool(const std::vector<std::string>& argv,
                                                 std::chrono::seconds limit = std::chrono::seconds(300));

}  // namespace orvik::bench
