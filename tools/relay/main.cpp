// orvik-relay --listen ADDR:PORT [--tls-cert FILE --tls-key FILE]
//             [--auth-timeout-ms N] [--idle-timeout-ms N] [--max-connections N] [--max-queued-bytes N]
//             [--udp yes|no] [--udp-packet-budget N] [--config FILE]
// Prints "listen <addr:port>" once bound; SIGINT or SIGTERM ends it with exit code 0.

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/option_file.hpp"
#include "common/path_text.hpp"
#include "common/version.hpp"
#include "relay_server.hpp"

namespace {

constexpr const char* kUsage =
    "usage: orvik-relay --listen ADDR:PORT [--tls-cert FILE --tls-key FILE]\n"
    "                   [--auth-timeout-ms N] [--idle-timeout-ms N]\n"
    "                   [--max-connections N] [--max-queued-bytes N]\n"
    "                   [--udp yes|no] [--udp-packet-budget N] [--config FILE]\n"
    "       orvik-relay --help | --version\n"
    "\n"
    "  --listen ADDR:PORT       TCP address to serve on (port 0 picks one); the UDP carrier\n"
    "                           listens on the same address and port number\n"
    "  --tls-cert FILE          certificate chain (PEM); with --tls-key the relay speaks TLS only\n"
    "  --tls-key FILE           private key (PEM)\n"
    "  --auth-timeout-ms N      time from accept to a verified Auth frame (default 5000)\n"
    "  --idle-timeout-ms N      a connection without a frame, or a UDP registration without a\n"
    "                           datagram, for this long is dropped (default 30000)\n"
    "  --max-connections N      open TCP connections in any phase and UDP registrations\n"
    "                           together (default 1000)\n"
    "  --max-queued-bytes N     datagram bytes queued for all connections (default 268435456)\n"
    "  --udp yes|no             the UDP carrier (default yes)\n"
    "  --udp-packet-budget N    datagrams per second one node may send over UDP (default 100000)\n"
    "  --config FILE            options from FILE, one \"name = value\" per line; later\n"
    "                           command-line options override them\n"
    "\n"
    "GET /health answers \"ok\"; GET /metrics gives the counters in the Prometheus text format.\n";

// After a stop signal, connections get this long to close before the process just exits.
constexpr std::chrono::seconds kDrainTimeout{3};

// Exit code 2 marks a bad command line or option file, while a server that cannot start gives 1.
int usage_error(const std::string& what) {
    std::fprintf(stderr, "orvik-relay: %s\n%s", what.c_str(), kUsage);
    return 2;
}

// Wants a whole number above zero, so "0", "-5" and "5s" all fail. The output is written only on
// success, so the default in the configuration survives a failed parse.
bool parse_ms(std::string_view text, std::chrono::milliseconds& out) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return false;
    out = std::chrono::milliseconds(value);
    return true;
}

// The same rules as parse_ms() for counts. Zero is refused, so a limit cannot be switched off by
// setting it to 0.
bool parse_count(std::string_view text, std::size_t& out) {
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0) return false;
    out = value;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orvik;
    relay_server::RelayServerConfig config;
    bool have_listen = false;
    // The configuration file's options go first, so the command line overrides them.
    std::vector<std::string> words;
    // Arguments other than --config wait here until the option files have been read, wherever
    // --config stands. With "--listen A --config F" and another listen address in F, A still wins.
    std::vector<std::string> command_line;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Answered during this first pass, before the collected options are checked, so no
        // --listen is needed.
        if (arg == "--version") {
            std::printf("orvik-relay %s\n", kVersion);
            return 0;
        }
        if (arg == "--config") {
            if (i + 1 >= argc) return usage_error("missing value for --config");
            const auto file = path_from_utf8(argv[++i]);
            if (!file) return usage_error("--config is not UTF-8 text");
            auto options = read_option_file(*file);
            if (!options) return usage_error(options.error().text());
            // Each option becomes words of the same form as the command line, so the loop further
            // down parses both sources with one set of rules. With several files, a later one
            // overrides an earlier one.
            for (const auto& option : *options) {
                // Refusing nested files keeps the reading to one level, so a file cannot name
                // itself and loop.
                if (option.name == "config") return usage_error("--config cannot name another file");
                for (auto& word : option_words(option)) words.push_back(std::move(word));
            }
            continue;
        }
        command_line.emplace_back(arg);
    }
    // Later words overwrite earlier ones, so the command line has to be appended last. The vector
    // must also be complete before parsing starts, because the loop below takes views into its
    // strings.
    words.insert(words.end(), command_line.begin(), command_line.end());
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view arg = words[i];
        // Words are used in pairs of name and value. A name at the very end has no partner and is
        // reported before its name is looked up.
        if (i + 1 >= words.size()) return usage_error("missing value for " + std::string(arg));
        const std::string_view value = words[++i];
        if (arg == "--listen") {
            auto hp = transport::relay::parse_host_port(value);
            if (!hp) return usage_error(hp.error().text());
            config.listen = {hp->address, hp->port};
            have_listen = true;
        } else if (arg == "--tls-cert" || arg == "--tls-key") {
            auto path = path_from_utf8(value);
            if (!path) return usage_error(std::string(arg) + " is not UTF-8 text");
            (arg == "--tls-cert" ? config.tls_cert : config.tls_key) = std::move(*path);
        } else if (arg == "--auth-timeout-ms") {
            if (!parse_ms(value, config.auth_timeout)) return usage_error("invalid --auth-timeout-ms");
        } else if (arg == "--idle-timeout-ms") {
            if (!parse_ms(value, config.idle_timeout)) return usage_error("invalid --idle-timeout-ms");
        } else if (arg == "--max-connections") {
            if (!parse_count(value, config.max_connections)) return usage_error("invalid --max-connections");
        } else if (arg == "--max-queued-bytes") {
            if (!parse_count(value, config.max_queued_bytes))
                return usage_error("invalid --max-queued-bytes");
        } else if (arg == "--udp") {
            if (value != "yes" && value != "no") return usage_error("--udp takes yes or no");
            config.udp = value == "yes";
        } else if (arg == "--udp-packet-budget") {
            // parse_count() writes a std::size_t, so the value goes through a local of that type
            // and reaches the configuration only if it is valid.
            std::size_t budget = 0;
            if (!parse_count(value, budget)) return usage_error("invalid --udp-packet-budget");
            config.udp_packet_budget = budget;
        } else {
            return usage_error("unknown option " + std::string(arg));
        }
    }
    // Checked after both sources are merged, so the address may come from the option file alone.
    if (!have_listen) return usage_error("--listen is required");

    boost::asio::io_context io(1);
    // By the time create() succeeds the listening socket is open, so the address printed below is
    // the real one even if port 0 was asked for.
    auto server = relay_server::RelayServer::create(io, config);
    if (!server) {
        std::fprintf(stderr, "orvik-relay: %s\n", server.error().text().c_str());
        return 1;
    }
    const auto bound = (*server)->local_endpoint();
    std::printf("listen %s\n", transport::relay::endpoint_text(bound.address(), bound.port()).c_str());
    if (const auto udp = (*server)->udp_endpoint())
        std::printf("udp %s\n", transport::relay::endpoint_text(udp->address(), udp->port()).c_str());
    // Whoever started the relay may be reading these lines through a pipe, where they would stay
    // in the buffer without a flush.
    std::fflush(stdout);

    // Written by the signal handler and read by the loop below. Both run on this thread, as the
    // handler is only called from inside run_for(), so a plain bool is enough.
    bool stopping = false;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // The wait fires once. The signal set stays registered, so a second SIGINT during the drain
    // does not kill the process and the drain time still decides.
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        stopping = true;
        (*server)->stop();
    });
    (*server)->start();

    // Runs until the stop signal has ended every connection, or the drain time is up.
    std::chrono::steady_clock::time_point stop_deadline{};
    // run_for() marks the context as stopped when no work is left, which after a stop signal means
    // that the remaining coroutines have ended. Working in slices of 200 ms lets this thread check
    // the drain time in between.
    while (!io.stopped()) {
        io.run_for(std::chrono::milliseconds(200));
        // The default time point stands for "not set yet", so the deadline is fixed once, after
        // the slice in which the signal came. Further slices leave it where it is.
        if (stopping && stop_deadline == std::chrono::steady_clock::time_point{}) {
            stop_deadline = std::chrono::steady_clock::now() + kDrainTimeout;
        }
        if (stopping && std::chrono::steady_clock::now() >= stop_deadline) {
            // _Exit() does not flush the standard streams or run destructors, so buffered output
            // has to go out first.
            std::fflush(stdout);
            std::_Exit(0);  // a connection did not finish; nothing is left to save
        }
    }
    return 0;
}
