/*
 * Turns the command line into a single Command value or an error text meant for the user. The
 * first word picks the parser: credential, service or, failing those, a plain run of the host.
 * Each parser registers handlers for the options it accepts on an OptionWalker, which then goes
 * through the words and lets the handlers check and store the values. The handlers write through
 * references into the argument struct being built, so the walker must run while that struct is
 * still in place, and the struct is moved into the Command only afterwards.
 */
#include "host/args.hpp"

#include <charconv>
#include <functional>
#include <map>

#include <boost/url/parse.hpp>

#include "common/path_text.hpp"

namespace orvik::host {
namespace {

using boost::asio::ip::address;

// Plain text with no link to the handlers below: a new option, or a changed default, has to be
// entered here by hand.
constexpr std::string_view kUsage =
    "usage:\n"
    "  orvik-host --gateway ADDR:PORT [--listen ADDR:PORT] [--state-dir DIR] [--relay URL]...\n"
    "             [--name NAME] [--idle-timeout-ms N] [--auth-timeout-ms N]\n"
    "             [--beacon-target ADDR:PORT | --no-beacon] [--candidate ADDR... | --no-candidates]\n"
    "             [--no-observed] [--relay-carrier auto|udp|tcp] [--metrics-listen ADDR:PORT]\n"
    "             [--config FILE]\n"
    "  orvik-host credential issue [--ttl SECONDS] [--state-dir DIR] [--relay URL]... [--name NAME]\n"
    "                              [--config FILE]\n"
    "  orvik-host credential revoke ID [--state-dir DIR] [--config FILE]\n"
    "  orvik-host credential list [--state-dir DIR] [--config FILE]\n"
    "  orvik-host service install [RUN OPTIONS] | uninstall    (Windows)\n"
    "  orvik-host --help | --version\n"
    "\n"
    "  --gateway ADDR:PORT        the web gateway (numeric address; required to run)\n"
    "  --listen ADDR:PORT         UDP address to bind (default: every interface, random port)\n"
    "  --state-dir DIR            identity and credentials (default $XDG_STATE_HOME/orvik-host;\n"
    "                             on Windows %ProgramData%\\Orvik Host)\n"
    "  --relay URL                home relay, also written into pairing codes (repeatable)\n"
    "  --name NAME                display name added to invitation links\n"
    "  --idle-timeout-ms N        QUIC idle timeout offered to viewers\n"
    "  --auth-timeout-ms N        time to complete the access exchange (default 10000)\n"
    "  --beacon-target ADDR:PORT  where LAN beacons go (default 255.255.255.255:11234)\n"
    "  --no-beacon                send no LAN beacons\n"
    "  --candidate ADDR           an address offered for a direct path (repeatable)\n"
    "  --no-candidates            offer no interface address\n"
    "  --no-observed              do not offer the address the relay sees\n"
    "  --relay-carrier MODE       how relays are reached: auto (UDP, else TCP/TLS; default),\n"
    "                             udp or tcp\n"
    "  --metrics-listen ADDR:PORT loopback TCP address serving GET /metrics and GET /health\n"
    "  --ttl SECONDS              lifetime of an issued credential (default 2592000, 30 days)\n"
    "  --config FILE              options from FILE, one \"name = value\" (or a flag name) per\n"
    "                             line; command-line options override them. The credential\n"
    "                             commands take only state-dir, relay and name from it.\n"
    "\n"
    "Run as root on a state folder owned by another account (the service's), the credential\n"
    "commands act as that account, so the files stay readable by the service. On Windows, run\n"
    "them and `service install|uninstall` from an administrator's console; the service (start\n"
    "automatic, restarted on failure) runs `service run` with the options given to install and\n"
    "logs to orvik-host.log in its state folder.\n";

// Accepts digits only. from_chars takes neither blanks nor a plus sign, a minus sign fails for an
// unsigned type, and a number too large for 64 bits comes back as an error. Comparing end with the
// end of the text refuses trailing characters, so "10s" fails although 10 was read.
Result<std::uint64_t> parse_count(std::string_view option, std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0) {
        return Error(std::string(option) + " needs a positive whole number, got \"" + std::string(text) +
                     "\"");
    }
    return value;
}

struct AddrPort {
    address addr;
    std::uint16_t port;
};

// Splits the text into address and port and checks both. Port 0 passes, since for a listening
// address it means any free port; a caller that cannot use it has to refuse it itself.
Result<AddrPort> parse_addr_port(std::string_view text) {
    std::string_view host;
    std::string_view port;
    // For "[::1]:8080" the "]:" is found at 4, so the host is the 3 characters from 1, "::1", and
    // the port starts at 6.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string_view::npos)
            return Error("expected [ADDRESS]:PORT, got \"" + std::string(text) + "\"");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        // A second colon means an IPv6 address without brackets. "::1:8080" could be split in more
        // than one way, so it is refused rather than guessed at.
        if (colon == std::string_view::npos || text.find(':') != colon) {
            return Error("expected ADDRESS:PORT, got \"" + std::string(text) + "\"");
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    boost::system::error_code ec;
    // Only reads numeric addresses and never resolves names, so "localhost" is an error. The
    // overload with an error code reports this without throwing.
    const address addr = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return Error("\"" + std::string(host) + "\" is not a numeric IP address");
    // Wider than a port on purpose: 70000 is read in full and then refused by the range check, and
    // the cast below cannot cut anything off.
    unsigned value = 0;
    const auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || perr != std::errc() || end != port.data() + port.size() || value > 65535) {
        return Error("\"" + std::string(port) + "\" is not a port number");
    }
    return AddrPort{addr, static_cast<std::uint16_t>(value)};
}

Status check_relay_url(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    // A URI may be absolute and still have no host, as in "mailto:x", so the host is checked
    // separately.
    if (!parsed || parsed->encoded_host().empty()) {
        return Error("--relay needs an absolute URL with a host, got \"" + std::string(url) + "\"");
    }
    return ok_status();
}

// Walks "--name value" / "--name=value" options and bare words; each option's handler checks its value.
class OptionWalker {
public:
    using Handler = std::function<Status(std::string_view)>;

    // Registering the same name twice replaces the earlier handler.
    void option(std::string name, Handler handler) { options_[std::move(name)] = std::move(handler); }
    void flag(std::string name, std::function<void()> handler) {
        flags_[std::move(name)] = std::move(handler);
    }
    // Without this handler, a bare word is an error.
    void positional(Handler handler) { positional_ = std::move(handler); }

    // Stops at the first error, so handlers for earlier words have already stored their values by
    // then. Callers return the error and drop the half-filled struct.
    Status run(std::vector<std::string_view>::const_iterator it,
               std::vector<std::string_view>::const_iterator end) {
        for (; it != end; ++it) {
            std::string_view arg = *it;
            // A word with a single dash counts as a bare word too, so "-x" is reported as an
            // unexpected argument where no bare words are taken.
            if (arg.size() < 2 || arg.substr(0, 2) != "--") {
                if (!positional_) return Error("unexpected argument \"" + std::string(arg) + "\"");
                if (auto st = positional_(arg); !st) return st;
                continue;
            }
            // Flags are matched on the whole word, before any "=" is split off. "--no-beacon=1" is
            // therefore no flag and ends as an unknown option.
            if (auto flag = flags_.find(std::string(arg)); flag != flags_.end()) {
                flag->second();
                continue;
            }
            std::string name(arg);
            std::optional<std::string_view> value;
            if (const auto eq = arg.find('='); eq != std::string_view::npos) {
                name = std::string(arg.substr(0, eq));
                value = arg.substr(eq + 1);
            }
            auto handler = options_.find(name);
            if (handler == options_.end()) return Error("unknown option " + name);
            if (!value) {
                if (it + 1 == end) return Error(name + " needs a value");
                // Steps onto the value here, and the loop's own increment then moves past it. The
                // next word is taken whatever it looks like: "--name --no-beacon" sets the name to
                // "--no-beacon". The check above keeps this from reading beyond the last word.
                value = *++it;
            }
            if (auto st = handler->second(*value); !st) return st;
        }
        return ok_status();
    }

private:
    std::map<std::string, Handler> options_;
    std::map<std::string, std::function<void()>> flags_;
    Handler positional_;
};

// Shared by the run options and the credential commands, so they all treat the folder the same
// way. The target is captured by reference and must outlive the walk.
void add_state_dir(OptionWalker& walker, std::optional<std::filesystem::path>& target) {
    walker.option("--state-dir", [&target](std::string_view v) -> Status {
        if (v.empty()) return Error("--state-dir needs a folder");
        target = path_from_utf8(v);
        if (!target) return Error("--state-dir is not UTF-8 text");
        return ok_status();
    });
}

// Relays add up in the order given, while a repeated name replaces the one before. The views are
// copied into strings, so the result does not depend on the argument words staying alive.
void add_relays_and_name(OptionWalker& walker, std::vector<std::string>& relays,
                         std::optional<std::string>& name) {
    walker.option("--relay", [&relays](std::string_view v) -> Status {
        if (auto st = check_relay_url(v); !st) return st;
        relays.emplace_back(v);
        return ok_status();
    });
    walker.option("--name", [&name](std::string_view v) -> Status {
        name = std::string(v);
        return ok_status();
    });
}

// Used for a plain run and for the service commands, which accept the same options. The iterators
// mark where the options start, after any command words.
Result<RunArgs> parse_run_options(std::vector<std::string_view>::const_iterator begin,
                                  std::vector<std::string_view>::const_iterator end) {
    RunArgs run;
    // Tracked apart from the endpoint itself, because the gateway is the one option without which
    // a run is refused.
    bool have_gateway = false;
    OptionWalker walker;
    walker.option("--gateway", [&](std::string_view v) -> Status {
        auto ep = parse_tcp_endpoint(v);
        if (!ep) return std::move(ep).error().context("--gateway");
        if (ep->port() == 0) return Error("--gateway: port 0 is not a gateway port");
        run.gateway = *ep;
        have_gateway = true;
        return ok_status();
    });
    walker.option("--listen", [&](std::string_view v) -> Status {
        auto ep = parse_udp_endpoint(v);
        if (!ep) return std::move(ep).error().context("--listen");
        run.listen = *ep;
        return ok_status();
    });
    walker.option("--idle-timeout-ms", [&](std::string_view v) -> Status {
        auto n = parse_count("--idle-timeout-ms", v);
        if (!n) return std::move(n).error();
        run.idle_timeout = std::chrono::milliseconds(*n);
        return ok_status();
    });
    walker.option("--beacon-target", [&](std::string_view v) -> Status {
        auto ep = parse_udp_endpoint(v);
        if (!ep) return std::move(ep).error().context("--beacon-target");
        run.beacon_target = *ep;
        return ok_status();
    });
    // Clears the target, so no target means no beacons. This and --beacon-target work on the same
    // field, and whichever comes later on the command line wins.
    walker.flag("--no-beacon", [&run] { run.beacon_target.reset(); });
    walker.option("--candidate", [&](std::string_view v) -> Status {
        boost::system::error_code ec;
        const auto a = boost::asio::ip::make_address(std::string(v), ec);
        if (ec) return Error("--candidate needs an IP address, got \"" + std::string(v) + "\"");
        // The list is created by the first --candidate, which keeps "not mentioned" (no list)
        // distinct from "none" (an empty list).
        if (!run.candidates) run.candidates.emplace();
        run.candidates->push_back(a);
        return ok_status();
    });
    // Replaces the list with an empty one, which also drops candidates given before it. One given
    // after it is added to the empty list and counts.
    walker.flag("--no-candidates", [&run] { run.candidates.emplace(); });
    walker.flag("--no-observed", [&run] { run.offer_observed = false; });
    walker.option("--relay-carrier", [&run](std::string_view v) -> Status {
        const auto carrier = transport::parse_relay_carrier(v);
        if (!carrier) return Error("--relay-carrier takes auto, udp or tcp, got \"" + std::string(v) + "\"");
        run.relay_carrier = *carrier;
        return ok_status();
    });
    walker.option("--metrics-listen", [&](std::string_view v) -> Status {
        auto ep = parse_tcp_endpoint(v);
        if (!ep) return std::move(ep).error().context("--metrics-listen");
        if (!ep->address().is_loopback()) {
            return Error("--metrics-listen needs a loopback address (127.0.0.1 or [::1]), got \"" +
                         std::string(v) + "\"");
        }
        run.metrics_listen = *ep;
        return ok_status();
    });
    walker.option("--auth-timeout-ms", [&](std::string_view v) -> Status {
        auto n = parse_count("--auth-timeout-ms", v);
        if (!n) return std::move(n).error();
        run.auth_timeout = std::chrono::milliseconds(*n);
        return ok_status();
    });
    add_state_dir(walker, run.state_dir);
    add_relays_and_name(walker, run.relays, run.name);
    if (auto st = walker.run(begin, end); !st) return std::move(st).error();
    // Checked after the walk because the options may come in any order; an error in one of them is
    // reported before a missing gateway.
    if (!have_gateway) return Error("--gateway ADDR:PORT is required");
    return run;
}

Result<Command> parse_run(const std::vector<std::string_view>& args) {
    auto run = parse_run_options(args.begin(), args.end());
    if (!run) return std::move(run).error();
    return Command(std::move(run).value());
}

// Expects "service" in the first word and the verb in the second. The usage text offers users
// install and uninstall; run is accepted as well, being what the installed service is started
// with.
Result<Command> parse_service(const std::vector<std::string_view>& args) {
    if (args.size() < 2) return Error("service needs one of: install, uninstall, run");
    const std::string_view verb = args[1];
    ServiceArgs service;
    if (verb == "uninstall") {
        if (args.size() > 2) return Error("service uninstall takes no options");
        service.action = ServiceArgs::Action::uninstall;
        return Command(service);
    }
    if (verb != "install" && verb != "run")
        return Error("unknown service command \"" + std::string(verb) + "\"");
    service.action = verb == "install" ? ServiceArgs::Action::install : ServiceArgs::Action::run;
    // Install goes through the same checks as run, so a bad option or a missing gateway shows up
    // at installation and not first when the service starts.
    auto run = parse_run_options(args.begin() + 2, args.end());
    if (!run) return std::move(run).error().context("service " + std::string(verb));
    service.run = std::move(run).value();
    return Command(std::move(service));
}

// Every verb registers only its own options on the walker, so "--ttl" with list, for example, is
// an unknown option.
Result<Command> parse_credential(const std::vector<std::string_view>& args) {
    if (args.size() < 2) return Error("credential needs one of: issue, revoke, list");
    const std::string_view verb = args[1];
    OptionWalker walker;
    if (verb == "issue") {
        IssueArgs issue;
        walker.option("--ttl", [&](std::string_view v) -> Status {
            auto n = parse_count("--ttl", v);
            if (!n) return std::move(n).error();
            // The limit is 3,153,600,000 seconds. It is compared as a 64-bit unsigned number,
            // before the conversion to the signed seconds type.
            if (*n > std::uint64_t{100} * 365 * 24 * 3600) return Error("--ttl is longer than 100 years");
            issue.ttl = std::chrono::seconds(*n);
            return ok_status();
        });
        add_state_dir(walker, issue.state_dir);
        add_relays_and_name(walker, issue.relays, issue.name);
        if (auto st = walker.run(args.begin() + 2, args.end()); !st) return std::move(st).error();
        return Command(std::move(issue));
    }
    if (verb == "revoke") {
        RevokeArgs revoke;
        add_state_dir(walker, revoke.state_dir);
        // An id already stored means a second bare word, which is refused so that no id is
        // silently ignored. An empty word stores nothing and is caught by the check after the
        // walk.
        walker.positional([&](std::string_view v) -> Status {
            if (!revoke.id.empty()) return Error("credential revoke takes one id");
            revoke.id = std::string(v);
            return ok_status();
        });
        if (auto st = walker.run(args.begin() + 2, args.end()); !st) return std::move(st).error();
        if (revoke.id.empty()) return Error("credential revoke needs the credential id");
        return Command(std::move(revoke));
    }
    if (verb == "list") {
        ListArgs list;
        add_state_dir(walker, list.state_dir);
        if (auto st = walker.run(args.begin() + 2, args.end()); !st) return std::move(st).error();
        return Command(std::move(list));
    }
    return Error("unknown credential command \"" + std::string(verb) + "\"");
}

}  // namespace

// Help is looked for among all the words before anything is parsed, so it works beside invalid
// options and wins over --version wherever the two stand. Option values are not told apart here:
// "--name --help" shows the help.
Result<Command> parse_args(const std::vector<std::string_view>& args) {
    for (std::string_view a : args) {
        if (a == "--help" || a == "-h") return Command(HelpArgs{});
    }
    for (std::string_view a : args) {
        if (a == "--version") return Command(VersionArgs{});
    }
    // Command words count only in first place. Anything else, an empty command line included, is
    // parsed as a run, which then asks for the gateway if it was not given.
    if (!args.empty() && args[0] == "help") return Command(HelpArgs{});
    if (!args.empty() && args[0] == "credential") return parse_credential(args);
    if (!args.empty() && args[0] == "service") return parse_service(args);
    return parse_run(args);
}

std::string_view usage_text() {
    return kUsage;
}

Result<boost::asio::ip::tcp::endpoint> parse_tcp_endpoint(std::string_view text) {
    auto ap = parse_addr_port(text);
    if (!ap) return std::move(ap).error();
    return boost::asio::ip::tcp::endpoint(ap->addr, ap->port);
}

Result<boost::asio::ip::udp::endpoint> parse_udp_endpoint(std::string_view text) {
    auto ap = parse_addr_port(text);
    if (!ap) return std::move(ap).error();
    return boost::asio::ip::udp::endpoint(ap->addr, ap->port);
}

}  // namespace orvik::host
