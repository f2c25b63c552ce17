#pragma once
// The `ssh -L` baseline: Debian's sshd on a loopback port with throwaway keys in a temporary
// folder, and `ssh -N -L` forwarding a loopback port to a target. Needs root (sshd's privilege
// separation) and openssh.

#include <cstdint>
#include <memory>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvik::bench {

class SshTunnel {
public:
    SshTunnel() = default;
    ~SshTunnel();
    SshTunnel(const SshTunnel&) = delete;
    SshTunnel& operator=(const SshTunnel&) = delete;

    // Forwards a fresh loopback port to 127.0.0.1:target_port. Empty on success, else why the
    // baseline is unavailable. `learn_cipher` runs ssh verbosely to read the negotiated cipher;
    // leave it off where many connections are forwarded (ssh would log each one).
    std::string start(std::uint16_t target_port, bool learn_cipher = false);
    std::uint16_t port() const { return port_; }
    // The client-to-server cipher, or "cipher unknown".
    std::string cipher() const;

    // Stops ssh and sshd and returns the CPU seconds both used since start(), sshd's session
    // processes included. Every other child reaped meanwhile counts too: run nothing else between.
    double stop();

private:
    test::TempDir dir_;
    std::unique_ptr<test::ChildProcess> sshd_, ssh_;
    std::string ssh_log_;  // ssh's stderr, kept once it has stopped
    std::uint16_t port_ = 0;
    double cpu_before_ = 0;
};

}  // namespace orvik::bench
