/*
 * Runs nginx as a direct child process on a loopback port and counts it as up once a TCP
 * connection to that port succeeds. The constructor lays out the document root and calls
 * try_start, which picks a port, writes a configuration for it, spawns the child and polls. A
 * failed attempt hands back its log text and leaves no child behind, so the next one starts over
 * with a newly chosen port. dir_ is declared before process_, so the child is gone before its
 * folder is deleted.
 */
#include "support/nginx.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/eventually.hpp"

namespace orvik::test {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

bool port_accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::string config_text(const std::filesystem::path& dir, const std::filesystem::path& docroot,
                        std::uint16_t port) {
    const std::string d = dir.string();
    std::string user;
    // As root nginx would switch to "nobody", who cannot read our private temporary folder.
    if (::geteuid() == 0) user = "user root;\n";
    // With the daemon and master process off, nginx stays in the one process that was spawned, so
    // the pid that ChildProcess signals and reaps is the server itself. The temporary paths are
    // all set because the built-in defaults may be folders an ordinary user cannot write. A
    // client_max_body_size of 0 lifts the limit on uploads.
    return user +
           "daemon off;\n"
           "master_process off;\n"
           "worker_processes 1;\n"
           "pid " +
           d +
           "/nginx.pid;\n"
           "error_log " +
           d +
           "/error.log info;\n"
           "events { worker_connections 128; }\n"
           "http {\n"
           "  access_log " +
           d +
           "/access.log;\n"
           "  client_body_temp_path " +
           d +
           "/client_body;\n"
           "  proxy_temp_path " +
           d +
           "/proxy;\n"
           "  fastcgi_temp_path " +
           d +
           "/fastcgi;\n"
           "  uwsgi_temp_path " +
           d +
           "/uwsgi;\n"
           "  scgi_temp_path " +
           d +
           "/scgi;\n"
           "  default_type application/octet-stream;\n"
           "  types { text/html html; text/plain txt; }\n"
           "  sendfile on;\n"
           "  server {\n"
           "    listen 127.0.0.1:" +
           std::to_string(port) +
           ";\n"
           "    root " +
           docroot.string() +
           ";\n"
           "    location = /host/health { default_type text/plain; return 200 \"ok\"; }\n"
           "    location /upload/ {\n"
           "      dav_methods PUT;\n"
           "      create_full_put_path on;\n"
           "      client_max_body_size 0;\n"
           "    }\n"
           "  }\n"
           "}\n";
}

}  // namespace

NginxServer::NginxServer() : docroot_(dir_.path() / "docroot") {
    std::filesystem::create_directories(docroot_ / "upload");
    std::string failure;
    // The free port may be taken by someone else before nginx binds it; try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (try_start(failure)) return;
    }
    throw std::runtime_error("nginx did not start: " + failure);
}

bool NginxServer::try_start(std::string& failure) {
    port_ = free_tcp_port();
    const auto conf = dir_.path() / "nginx.conf";
    write_file(conf, config_text(dir_.path(), docroot_, port_));
    ChildOptions options;
    options.label = "nginx";
    // The -e option sends messages logged before the configuration is read to the same file that
    // error_log() returns.
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kNginx, "-e", (dir_.path() / "error.log").string(), "-p",
                                 dir_.path().string(), "-c", conf.string()},
        options);
    bool exited = false;
    const bool up = eventually(
        [&] {
            // A wait of zero only polls. Ending on an exit too means a child that could not bind
            // its port is noticed at once, not after ten seconds.
            exited = process_->wait(std::chrono::milliseconds(0)).has_value();
            return exited || port_accepts(port_);
        },
        std::chrono::seconds(10));
    if (up && !exited) return true;
    // Gather the text before the reset, which destroys the captured stderr along with the child
    // object.
    failure = error_log() + process_->stderr_text();
    process_.reset();
    return false;
}

NginxServer::~NginxServer() {
    if (!process_) return;
    process_->terminate();
    // Only sends the signal; the ChildProcess destructor does the reaping.
    if (!process_->wait(std::chrono::seconds(5))) process_->kill();
}

std::string NginxServer::error_log() const {
    return read_file(dir_.path() / "error.log");
}

std::string NginxServer::access_log() const {
    return read_file(dir_.path() / "access.log");
}

}  // namespace orvik::test
