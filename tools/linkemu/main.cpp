// orvik-linkemu: an emulated network link that every protocol crosses. In `tun` mode it joins two
// network namespaces through a TUN device in each; in `udp` mode it forwards UDP between a listening
// socket and a target (no namespaces, no privileges). Usage: args.hpp, or --help.
//
// stdout: "ready a>b <figures>; b>a <figures>" once the devices are up (tun) or "listen ADDR:PORT"
// once bound (udp); then the lines forwarder.hpp lists; at the end "stats <json>".
// stderr: the counters in words at the end. Exit 0 after SIGINT/SIGTERM, 1 on failure, 2 on usage.

#include <cstdio>
#include <string>
#include <vector>

#include "linkemu/args.hpp"
#include "linkemu/forwarder.hpp"
#include "linkemu/stats_text.hpp"
#include "linkemu/udp_ports.hpp"

namespace {

using namespace orvik::linkemu;

int fail(const orvik::Error& error) {
    std::fprintf(stderr, "orvik-linkemu: %s\n", error.text().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const auto options = parse_args(args);
    if (!options) {
        std::fprintf(stderr, "orvik-linkemu: %s\n%s", options.error().text().c_str(), kUsage);
        return 2;
    }
    block_control_signals();

    std::unique_ptr<PacketPort> a, b;
    std::string ready;
    if (options->mode == Mode::tun) {
        auto ta = open_tun(options->a);
        if (!ta) return fail(ta.error());
        auto tb = open_tun(options->b);
        if (!tb) return fail(tb.error());
        a = std::move(*ta);
        b = std::move(*tb);
        ready = "ready a>b " + figures_text(options->a_to_b) + "; b>a " + figures_text(options->b_to_a);
    } else {
        auto ports = open_udp_ports(options->listen, options->forward);
        if (!ports) return fail(ports.error());
        a = std::move(ports->front);
        b = std::move(ports->back);
        ready = "listen " + ports->listening;
    }

    Link link(options->a_to_b, options->b_to_a, options->schedule, options->seed, Clock::now());
    Forwarder forwarder(*a, *b, link);
    std::printf("%s\n", ready.c_str());
    std::fflush(stdout);
    const auto status = forwarder.run();
    std::printf("stats %s\n", stats_json(link).c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "orvik-linkemu: %s\n", stats_summary(link).c_str());
    return status ? 0 : fail(status.error());
}
