#pragma once
// orvik-host in front of a private nginx, as separate processes on loopback.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "support/nginx.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvik::test {

struct HostOptions {
    std::string gateway;                  // "127.0.0.1:PORT"; empty: the fixture's own nginx
    std::vector<std::string> extra_args;  // e.g. {"--relay", url}
};

class HostFixture {
public:
    // Starts nginx (unless a gateway is given) and orvik-host on a fixed loopback UDP port.
    explicit HostFixture(HostOptions options = {});
    ~HostFixture();

    void start();  // (re)starts the host with the same key, port and credentials
    void kill();   // SIGKILL
    void stop();   // SIGTERM and wait

    NginxServer& nginx() { return *nginx_; }
    const std::string& node_id() const { return node_id_; }
    const std::string& pairing_code() const { return pairing_code_; }
    const std::string& invite() const { return invite_; }
    const std::string& credential_id() const { return credential_id_; }
    boost::asio::ip::udp::endpoint address() const;
    ChildProcess& process() { return *process_; }
    const std::filesystem::path& state_dir() const { return state_.path(); }

    // Runs `orvik-host credential ARGS... --state-dir <state>` and returns its stdout lines.
    std::vector<std::string> credential_command(const std::vector<std::string>& args);

private:
    HostOptions options_;
    std::unique_ptr<NginxServer> nginx_;
    TempDir state_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
    std::string node_id_, pairing_code_, invite_, credential_id_;
};

// The path of a built tool, from the compile definitions of the test target.
std::string host_binary();

}  // namespace orvik::test
