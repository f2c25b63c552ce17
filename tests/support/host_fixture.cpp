/*
 * Runs orvik-host as a child process for a test and learns its identity and credentials from the
 * lines it prints. The constructor settles the gateway and the port once, then calls start(),
 * which can be called again after kill() or stop() and reuses both along with the state directory.
 * The node id is taken anew at each start, while the pairing code, invite and credential id are
 * kept from the first.
 */
#include "support/host_fixture.hpp"

#include <algorithm>
#include <stdexcept>

namespace orvik::test {

namespace {
// Limits each awaited line separately, not the whole start.
constexpr auto kStartTimeout = std::chrono::seconds(20);
}

std::string host_binary() {
#ifdef ORVIK_HOST_PATH
    return ORVIK_HOST_PATH;
#else
    throw std::runtime_error("ORVIK_HOST_PATH is not defined for this test");
#endif
}

HostFixture::HostFixture(HostOptions options) : options_(std::move(options)) {
    // The address of the fixture's own nginx is written back into options_, so start() needs no
    // second case for it. With a gateway given, nginx_ stays null and nginx() must not be called.
    if (options_.gateway.empty()) {
        nginx_ = std::make_unique<NginxServer>();
        options_.gateway = nginx_->address();
    }
    port_ = free_udp_port();
    start();
}

HostFixture::~HostFixture() = default;

void HostFixture::start() {
    // The previous ChildProcess goes away before a new one is launched on the same port and state
    // directory.
    process_.reset();
    std::vector<std::string> argv = {host_binary(),
                                     "--gateway",
                                     options_.gateway,
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(port_),
                                     "--state-dir",
                                     state_.path().string()};
    // Tests never broadcast: beacons only where a test points them (a loopback port).
    const bool aimed = std::find(options_.extra_args.begin(), options_.extra_args.end(), "--beacon-target") !=
                       options_.extra_args.end();
    if (!aimed) argv.push_back("--no-beacon");
    argv.insert(argv.end(), options_.extra_args.begin(), options_.extra_args.end());
    process_ = std::make_unique<ChildProcess>(
        argv, ChildOptions{.env = {}, .label = "orvik-host", .echo_stderr = true});
    auto id = process_->wait_for_line("node-id ", kStartTimeout);
    if (!id) throw std::runtime_error("orvik-host did not start: " + process_->stderr_text());
    node_id_ = *id;
    // Only the first start issues a credential; later starts keep using it.
    if (pairing_code_.empty()) {
        // An empty pairing_code_ marks the first start. The three values are stored only once all
        // of them have arrived.
        auto code = process_->wait_for_line("pairing-code ", kStartTimeout);
        auto invite = process_->wait_for_line("invite ", kStartTimeout);
        auto credential = process_->wait_for_line("credential-id ", kStartTimeout);
        if (!code || !invite || !credential) throw std::runtime_error("orvik-host printed no pairing code");
        pairing_code_ = *code;
        invite_ = *invite;
        credential_id_ = *credential;
    }
    // Awaited last, so a start() that returns normally leaves a host that has reported itself
    // ready.
    if (!process_->wait_for_line("ready", kStartTimeout))
        throw std::runtime_error("orvik-host never got ready");
}

// process_ stays set after the kill, so process() still refers to the ended child until the next
// start().
void HostFixture::kill() {
    if (!process_) return;
    process_->kill();
    process_->wait(std::chrono::seconds(10));
}

void HostFixture::stop() {
    if (!process_) return;
    process_->terminate();
    process_->wait(std::chrono::seconds(10));
}

boost::asio::ip::udp::endpoint HostFixture::address() const {
    return {boost::asio::ip::make_address("127.0.0.1"), port_};
}

std::vector<std::string> HostFixture::credential_command(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {host_binary(), "credential"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--state-dir", state_.path().string()});
    ChildProcess command(argv,
                         ChildOptions{.env = {}, .label = "orvik-host credential", .echo_stderr = true});
    // Waiting for the end of the output first means that the returned lines are not cut off while
    // the command is still printing.
    command.wait_for_output_end(std::chrono::seconds(20));
    command.wait(std::chrono::seconds(20));
    return command.stdout_lines();
}

}  // namespace orvik::test
