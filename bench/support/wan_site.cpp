/*
 * Brings up the host's side of a link in a network namespace: nginx, the relay and the host, with
 * their working files in one temporary folder. The host comes last because it is given the
 * addresses of the other two. The constructor returns once the host has printed its pairing code
 * and said it is ready, and the code is kept for the viewer. Destruction stops the three in
 * reverse order.
 */
#include "support/wan_site.hpp"

#include <chrono>
#include <stdexcept>

namespace orvik::bench {
namespace {

// This limit holds for each awaited line, not for the whole start: three waits can add up to 60 s.
constexpr auto kStartLimit = std::chrono::seconds(20);

// Keep-alive without limits, like a gateway in front of a browser; files straight from the page
// cache.
std::string nginx_config(const std::filesystem::path& dir, const std::filesystem::path& docroot) {
    const std::string d = dir.string();
    // With daemon and master_process off, nginx stays one foreground process, so terminating the
    // child ends all of it. The temporary paths point into the site's own folder. The health
    // location is answered by nginx itself, so it works while docroot is still empty.
    return "user root;\ndaemon off;\nmaster_process off;\nworker_processes 1;\npid " + d +
           "/nginx.pid;\nerror_log " + d +
           "/error.log warn;\nevents { worker_connections 512; }\nhttp {\n  access_log off;\n"
           "  client_body_temp_path " +
           d + "/body;\n  proxy_temp_path " + d + "/proxy;\n  fastcgi_temp_path " + d +
           "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " + d +
           "/scgi;\n"
           "  default_type application/octet-stream;\n"
           "  types { text/html html; text/css css; application/javascript js; image/png png; }\n"
           "  sendfile on;\n  tcp_nopush on;\n  tcp_nodelay on;\n"
           "  keepalive_requests 100000;\n  keepalive_timeout 600s;\n"
           "  server {\n    listen 127.0.0.1:" +
           std::to_string(WanSite::kGatewayPort) + ";\n    root " + docroot.string() +
           ";\n    location = /host/health { default_type text/plain; return 200 \"ok\"; }\n  }\n}\n";
}

test::ChildOptions quiet(const std::string& label) {
    return test::ChildOptions{.env = {}, .label = label, .echo_stderr = false};
}

}  // namespace

// `lab` is kept by reference and must outlive the site. dir_ has to stay declared before docroot_,
// which is built from it. The body reads options_, since `options` has been moved from. A throw
// below skips ~WanSite and leaves the children already started to their unique_ptrs.
WanSite::WanSite(const test::NetnsLab& lab, WanSiteOptions options)
    : lab_(lab), options_(std::move(options)), docroot_(dir_.path() / "docroot") {
    std::filesystem::create_directories(docroot_);
    std::filesystem::create_directories(dir_.path() / "state");
    const auto conf = dir_.path() / "nginx.conf";
    test::write_file(conf, nginx_config(dir_.path(), docroot_));
    nginx_ = lab_.spawn(options_.ns,
                        {"/usr/sbin/nginx", "-e", (dir_.path() / "error.log").string(), "-p",
                         dir_.path().string(), "-c", conf.string()},
                        quiet("nginx"));

    const std::string at = options_.address + ":";
    relay_ = lab_.spawn(options_.ns, {options_.relay_binary, "--listen", at + std::to_string(kRelayPort)},
                        quiet("relay"));
    // The relay has to be bound before the host starts, as the host is handed its URL on the
    // command line.
    if (!relay_->wait_for_line("listen ", kStartLimit))
        throw std::runtime_error("orvik-relay did not start: " + relay_->stderr_text());

    // No candidates: the relayed path stays relayed; the direct one is dialled by address.
    host_ = lab_.spawn(
        options_.ns,
        {options_.host_binary, "--gateway", "127.0.0.1:" + std::to_string(kGatewayPort), "--listen",
         at + std::to_string(kHostPort), "--state-dir", (dir_.path() / "state").string(), "--no-beacon",
         "--relay", relay_url(), "--no-candidates", "--no-observed"},
        quiet("orvik-host"));
    // If either line is missing within its limit, the constructor throws with the host's stderr.
    auto code = host_->wait_for_line("pairing-code ", kStartLimit);
    if (!code || !host_->wait_for_line("ready", kStartLimit))
        throw std::runtime_error("orvik-host did not start: " + host_->stderr_text());
    pairing_code_ = *code;
}

WanSite::~WanSite() {
    // The host goes first, while the relay and gateway it uses are still there.
    for (auto* child : {&host_, &relay_, &nginx_}) {
        if (!*child) continue;
        (*child)->terminate();
        // A child that ignores the request for five seconds is killed, so teardown cannot hang on
        // it.
        if (!(*child)->wait(std::chrono::seconds(5))) (*child)->kill();
    }
}

std::string WanSite::relay_url() const {
    return "http://" + options_.address + ":" + std::to_string(kRelayPort);
}

}  // namespace orvik::bench
