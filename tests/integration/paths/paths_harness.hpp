#pragma once
// orvik-peer processes for the path tests: start a serving peer, read its lines, wait for the n-th
// line of a kind.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace orvik::test {

using namespace std::chrono_literals;

// Starts a child somewhere: on this machine, or inside a namespace (NetnsLab::spawn).
using Spawner = std::function<std::unique_ptr<ChildProcess>(std::vector<std::string>, ChildOptions)>;
Spawner spawn_here();

std::string peer_bin();

struct ServingPeer {
    std::unique_ptr<ChildProcess> process;
    std::string node;    // hex node id
    std::uint16_t port;  // its UDP port
};

// `orvik-peer serve` with these options; throws std::runtime_error when it does not come up.
ServingPeer start_serving_peer(const Spawner& spawn, std::vector<std::string> options,
                               std::string label = "serve");
// `orvik-peer dial --node NODE` with these options.
std::unique_ptr<ChildProcess> start_dialling_peer(const Spawner& spawn, const std::string& node,
                                                  std::vector<std::string> options,
                                                  std::string label = "dial");

// The child's stdout lines that start with `prefix`, in order, prefix removed.
std::vector<std::string> lines_starting(const ChildProcess& child, std::string_view prefix);
// Waits until the child printed at least `count` lines starting with `prefix` (or its stdout ended).
bool wait_for_lines(const ChildProcess& child, std::string_view prefix, std::size_t count,
                    std::chrono::milliseconds timeout);
// Everything the child printed, for failure messages.
std::string transcript(const ChildProcess& child);

// SIGTERM, then the exit status (a peer exits 0 on SIGTERM).
ExitStatus stop_child(ChildProcess& child, std::chrono::milliseconds timeout = 10s);

}  // namespace orvik::test
