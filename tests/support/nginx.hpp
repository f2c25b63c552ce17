#pragma once
// A private nginx on a loopback port, standing in for a microscope's web gateway.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvik::test {

class NginxServer {
public:
    // Writes the configuration, starts /usr/sbin/nginx in the foreground and waits until its port
    // accepts connections. Everything it writes (logs, pid, temporary bodies) stays in its own
    // temporary folder. Serves docroot() and answers "ok" at /host/health; a PUT under /upload/
    // stores the body as a file in docroot()/upload/. Throws std::runtime_error with the error log
    // when nginx does not come up.
    NginxServer();
    ~NginxServer();  // stops nginx
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::filesystem::path& docroot() const { return docroot_; }
    std::string error_log() const;
    // One line per request served (written when the request ends).
    std::string access_log() const;

private:
    bool try_start(std::string& failure);

    TempDir dir_;
    std::filesystem::path docroot_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace orvik::test
