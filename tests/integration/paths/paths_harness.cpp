/*
 * Starts orvik-peer processes through a caller-supplied Spawner and follows them by their printed
 * lines. A serving peer is ready once its address and node id have been read; the id then goes to
 * the dialling peer. The line helpers rescan the child's whole stdout on each call, so counts run
 * from the start of the process.
 */
#include "paths_harness.hpp"

#include <stdexcept>
#include <thread>

#include "support/eventually.hpp"

#ifndef ORVIK_PEER_BIN
#error "ORVIK_PEER_BIN must name the orvik-peer executable"
#endif

namespace orvik::test {

Spawner spawn_here() {
    return [](std::vector<std::string> argv, ChildOptions options) {
        return std::make_unique<ChildProcess>(std::move(argv), std::move(options));
    };
}

std::string peer_bin() {
    return ORVIK_PEER_BIN;
}

ServingPeer start_serving_peer(const Spawner& spawn, std::vector<std::string> options, std::string label) {
    std::vector<std::string> argv{peer_bin(), "serve"};
    argv.insert(argv.end(), options.begin(), options.end());
    // Node and port are placeholders until both lines have been read. The process is already owned
    // here, so the throw below does not leak its handle.
    ServingPeer peer{spawn(argv, ChildOptions{{}, std::move(label), true}), {}, 0};
    const auto listening = peer.process->wait_for_line("listening ", 20s);
    const auto node = peer.process->wait_for_line("node ", 1s);
    if (!listening || !node) {
        throw std::runtime_error("orvik-peer serve did not come up: " + transcript(*peer.process) +
                                 peer.process->stderr_text());
    }
    peer.node = *node;
    peer.port = static_cast<std::uint16_t>(std::stoi(listening->substr(listening->rfind(':') + 1)));
    return peer;
}

std::unique_ptr<ChildProcess> start_dialling_peer(const Spawner& spawn, const std::string& node,
                                                  std::vector<std::string> options, std::string label) {
    std::vector<std::string> argv{peer_bin(), "dial", "--node", node};
    argv.insert(argv.end(), options.begin(), options.end());
    return spawn(argv, ChildOptions{{}, std::move(label), true});
}

std::vector<std::string> lines_starting(const ChildProcess& child, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& line : child.stdout_lines()) {
        // compare clips to the line's length, so a line shorter than the prefix simply does not
        // match.
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
}

bool wait_for_lines(const ChildProcess& child, std::string_view prefix, std::size_t count,
                    std::chrono::milliseconds timeout) {
    // To wait for one more line, pass the current count plus one.
    return eventually([&] { return lines_starting(child, prefix).size() >= count; }, timeout);
}

std::string transcript(const ChildProcess& child) {
    std::string out = "\n--- stdout ---\n";
    for (const auto& line : child.stdout_lines()) out += line + "\n";
    return out;
}

ExitStatus stop_child(ChildProcess& child, std::chrono::milliseconds timeout) {
    child.terminate();
    const auto status = child.wait(timeout);
    if (!status) {
        child.kill();
        // Reached when SIGTERM did not end the child in time. If even the kill yields no status
        // within 5 s, a made-up "not exited, 9" is returned, so a check for code 0 fails.
        return child.wait(5s).value_or(ExitStatus{false, 9});
    }
    return *status;
}

}  // namespace orvik::test
