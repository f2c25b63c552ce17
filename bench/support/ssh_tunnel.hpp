#pragma once
// The `ssh -L` baseline: Debian's sshd on a loopback port with throwaway keys in a temporary
// folder, and `ssh -N -L` forwarding a loopback port to a target. Needs root (sshd's privilege
// separation) and openssh.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvik::bench {

// Where sshd runs: by default on 127.0.0.1 beside ssh; across an emulated link, in another
// namespace (`wrap` turns sshd's argv into one that runs there) on that side's address.
struct SshdSite {
    std::function<std::vector<std::string>(std::vector<std::string>)> wrap;
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free loopback port
};

class SshTunnel {
public:
    SshTunnel() = default;
    ~SshTunnel();
    SshTunnel(const SshTunnel&) = delete;
    SshTunnel& operator=(const SshTunnel&) = delete;

    // Forwards a fresh loopback port to 127.0.0.1:target_port. Empty on success, else why the
    // baseline is unavailable. `learn_cipher` runs ssh verbosely to read the negotiated cipher;
    // leave it off where many connections are forwarded (ssh would log each one).
    std::string start(std::uint16_t target_port, bool learn_cipher = false, const SshdSite& site = {});
    // Ends ssh and starts it again without waiting for its forward (sshd stays): for timing a
    // fresh session from the command on. The forward's port stays the same.
    void restart_client();
    std::uint16_t port() const { return port_; }
    // The client-to-server cipher, or "cipher unknown".
    std::string cipher() const;

    // Stops ssh and sshd and returns the CPU seconds both used since start(), sshd's session
    // processes included. Every other child reaped meanwhile counts too: run nothing else between.
    double stop();

private:
    test::TempDir dir_;
    std::unique_ptr<test::ChildProcess> sshd_, ssh_;
    std::vector<std::string> ssh_argv_;
    std::string ssh_log_;  // ssh's stderr, kept once it has stopped
    std::uint16_t port_ = 0;
    double cpu_before_ = 0;
};

}  // namespace orvik::bench
