/*
 * Builds an ssh port forward out of a private sshd and an ssh client, both children of this
 * process. Starting it writes keys and a config to the temporary folder, brings up sshd and then
 * ssh, and waits for each to listen. The client's argument list is kept so that it can be started
 * again on the same port. CPU use is the growth of the reaped-children total, so it is complete
 * only after both processes have been waited for.
 */
#include "support/ssh_tunnel.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/loopback.hpp"
#include "support/process_usage.hpp"

namespace orvik::bench {
namespace {

test::ChildOptions quiet(const std::string& label) {
    return test::ChildOptions{.env = {}, .label = label, .echo_stderr = false};
}

}  // namespace

SshTunnel::~SshTunnel() {
    // The client goes before the server it is connected to. After stop() both pointers are already
    // null and nothing happens here.
    ssh_.reset();
    sshd_.reset();
}

std::string SshTunnel::start(std::uint16_t target_port, bool learn_cipher, const SshdSite& site) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) return "needs root for sshd";
    if (!fs::exists("/usr/sbin/sshd") || !fs::exists("/usr/bin/ssh")) return "openssh not installed";
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);  // sshd insists on its privilege separation folder
    const auto& dir = dir_.path();
    const std::string host_key = (dir / "host_key").string(), client_key = (dir / "client_key").string();
    if (!run_tool({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key}) ||
        !run_tool({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", client_key}))
        return "ssh-keygen failed";
    // The new client key is the one entry in authorized_keys, so it is the only key this sshd
    // accepts.
    fs::copy_file(client_key + ".pub", dir / "authorized_keys", ec);
    if (ec) return "cannot write authorized_keys: " + ec.message();
    ::chmod((dir / "authorized_keys").c_str(), 0600);

    // A port found free here says nothing about another namespace, so a site elsewhere should name
    // its own.
    const std::uint16_t sshd_port = site.port != 0 ? site.port : test::free_tcp_port();
    {
        // The inner block closes the stream, so the whole config is written out before sshd reads
        // it.
        std::ofstream cfg(dir / "sshd_config");
        cfg << "Port " << sshd_port << "\nListenAddress " << site.address << "\nHostKey " << host_key
            << "\nAuthorizedKeysFile " << (dir / "authorized_keys").string() << "\nPidFile "
            << (dir / "sshd.pid").string()
            << "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
               "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\nAllowTcpForwarding yes\n";
    }
    // Taken after the ssh-keygen runs, whose reaped CPU time would otherwise be counted as the
    // tunnel's.
    cpu_before_ = cpu_reaped_children();
    // -D keeps sshd in the foreground, so the child held here is the daemon itself and can be
    // terminated and reaped.
    std::vector<std::string> sshd_argv = {"/usr/sbin/sshd", "-D", "-e", "-f", (dir / "sshd_config").string()};
    if (site.wrap) sshd_argv = site.wrap(std::move(sshd_argv));
    sshd_ = std::make_unique<test::ChildProcess>(sshd_argv, quiet("sshd"));
    // sshd -e says so on stderr once it listens; its port may be in another namespace.
    if (!sshd_->wait_for_stderr("Server listening", std::chrono::seconds(10))) return "sshd did not start";

    port_ = test::free_tcp_port();
    std::vector<std::string> argv = {"/usr/bin/ssh"};
    if (learn_cipher) argv.push_back("-v");
    argv.insert(argv.end(),
                {"-N", "-T", "-o", "ExitOnForwardFailure=yes", "-L",
                 "127.0.0.1:" + std::to_string(port_) + ":127.0.0.1:" + std::to_string(target_port), "-p",
                 std::to_string(sshd_port), "-i", client_key, "-o", "StrictHostKeyChecking=no", "-o",
                 "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "root@" + site.address});
    ssh_argv_ = argv;
    ssh_ = std::make_unique<test::ChildProcess>(argv, quiet("ssh"));
    // The forward listens once the session is up; this probe opens one forwarded connection.
    if (!wait_for_port(port_, std::chrono::seconds(10))) return "ssh -L did not come up";
    return {};
}

void SshTunnel::restart_client() {
    if (ssh_) {
        // The old client has to release the local port first: a new one that finds it taken would
        // exit at once.
        ssh_->terminate();
        ssh_->wait(std::chrono::seconds(5));
    }
    ssh_ = std::make_unique<test::ChildProcess>(ssh_argv_, quiet("ssh"));
}

// Uses the running client's log, or the copy stop() kept. The line is there only when start() was
// told to learn the cipher.
std::string SshTunnel::cipher() const {
    // ssh -v logs "kex: client->server cipher: <name> MAC: ..." once the session is set up.
    const std::string log = ssh_ ? ssh_->stderr_text() : ssh_log_;
    const std::string key = "client->server cipher: ";
    const auto at = log.find(key);
    if (at == std::string::npos) return "cipher unknown";
    const auto from = at + key.size();
    // The name runs up to the next space: "client->server cipher: aes128-ctr MAC: ..." gives
    // "aes128-ctr".
    return log.substr(from, log.find(' ', from) - from);
}

double SshTunnel::stop() {
    // The client ends while sshd still runs, so that sshd can reap its session process. That time
    // then counts among sshd's children and reaches this process when sshd is reaped in turn.
    if (ssh_) {
        ssh_->terminate();
        ssh_->wait(std::chrono::seconds(5));
        ssh_log_ = ssh_->stderr_text();
    }
    // sshd reaps its session process when the client goes; nothing tells us when that was.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (sshd_) {
        sshd_->terminate();
        sshd_->wait(std::chrono::seconds(5));
    }
    ssh_.reset();
    sshd_.reset();
    return cpu_reaped_children() - cpu_before_;
}

}  // namespace orvik::bench
