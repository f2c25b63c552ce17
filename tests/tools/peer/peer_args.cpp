/*
 * Turns the peer's command line into a PeerArgs and formats endpoints as text. The mode word comes
 * first and decides which options exist; each option that takes a value has a handler in a table,
 * which checks the text and stores it in the result being built. Rules that span several options
 * are checked after the last argument, so options may come in any order. Bad input is returned as
 * an error value with a message for the user.
 */
#include "peer_args.hpp"

#include <charconv>
#include <functional>
#include <map>

#include <boost/asio/ip/address.hpp>

namespace orvik::peer {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

Result<asio::ip::address> parse_address(std::string_view text) {
    boost::system::error_code ec;
    // The overload with an error code reports bad text without throwing.
    const auto address = asio::ip::make_address(std::string(text), ec);
    if (ec) return Error("invalid address \"" + std::string(text) + "\"");
    return address;
}

Result<udp::endpoint> parse_endpoint(std::string_view text) {
    const auto bad = [&] { return Error("invalid address \"" + std::string(text) + "\" (want ADDR:PORT)"); };
    // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:443"
    // splits into "[::1]" and "443", and the brackets are then removed.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const auto port_text = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The number must use up the whole text, so "80x" is refused. 65536 fits in unsigned and needs
    // the explicit limit; a number too big even for unsigned is caught through ec. Port 0 is
    // accepted.
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65'535)
        return bad();
    auto address = parse_address(host);
    if (!address) return bad();
    return udp::endpoint(*address, static_cast<std::uint16_t>(port));
}

// Takes plain decimal digits only: "-1", "+5", "1k", an empty text and anything above the 64-bit
// range are errors that name the option.
Result<std::uint64_t> parse_count(std::string_view option, std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return Error(std::string(option) + " needs a whole number, got \"" + std::string(text) + "\"");
    return value;
}

}  // namespace

// The text is written by hand, so a new option needs a line here as well as a handler in
// parse_peer_args.
const char* peer_usage() {
    return "usage:\n"
           "  orvik-peer serve --key-file FILE --bind ADDR:PORT [--relay URL]...\n"
           "                   (--candidate ADDR... | --no-candidates) [--no-observed] [--alpn ALPN]\n"
           "                   [--relay-carrier auto|udp|tcp]\n"
           "  orvik-peer dial --node HEX [--relay URL]... [--direct ADDR:PORT]...\n"
           "                  (--candidate ADDR... | --no-candidates) [--no-observed] [--alpn ALPN]\n"
           "                  [--relay-carrier auto|udp|tcp]\n"
           "                  [--bind ADDR:PORT] [--key-file FILE] [--bytes N] [--rate BYTES_PER_S]\n"
           "                  [--seed N] [--hold-ms N] [--connect-timeout-ms N]\n";
}

std::string endpoint_text(const udp::endpoint& ep) {
    const auto address = ep.address();
    // Brackets keep the port apart from an IPv6 address, giving "[::1]:443", a form that
    // parse_endpoint reads back.
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(ep.port());
}

// There are three outcomes: an error, an empty optional when help was asked for, or the filled
// arguments. Help is recognised only as the first argument.
Result<std::optional<PeerArgs>> parse_peer_args(const std::vector<std::string_view>& args) {
    if (args.empty()) return Error("a mode is required: serve or dial");
    if (args[0] == "--help" || args[0] == "-h") return std::optional<PeerArgs>();
    PeerArgs out;
    if (args[0] == "serve") {
        out.mode = PeerArgs::Mode::Serve;
    } else if (args[0] == "dial") {
        out.mode = PeerArgs::Mode::Dial;
    } else {
        return Error("unknown mode \"" + std::string(args[0]) + "\"");
    }
    const bool serve = out.mode == PeerArgs::Mode::Serve;
    bool no_candidates = false;

    using Handler = std::function<Status(std::string_view)>;
    // The handlers write straight into out. On repetition --relay and --candidate add to their
    // lists, while the other options here keep the last value.
    std::map<std::string_view, Handler> with_value{
        {"--key-file",
         [&](std::string_view v) -> Status {
             out.key_file = std::filesystem::path(std::string(v));
             return ok_status();
         }},
        {"--bind",
         [&](std::string_view v) -> Status {
             auto ep = parse_endpoint(v);
             if (!ep) return std::move(ep).error();
             out.bind = *ep;
             return ok_status();
         }},
        {"--relay",
         [&](std::string_view v) -> Status {
             if (v.empty()) return Error("--relay needs a URL");
             out.relays.emplace_back(v);
             return ok_status();
         }},
        {"--candidate",
         [&](std::string_view v) -> Status {
             auto address = parse_address(v);
             if (!address) return std::move(address).error();
             out.candidates.push_back(*address);
             return ok_status();
         }},
        {"--relay-carrier",
         [&](std::string_view v) -> Status {
             const auto carrier = transport::parse_relay_carrier(v);
             if (!carrier) return Error("--relay-carrier takes auto, udp or tcp");
             out.relay_carrier = *carrier;
             return ok_status();
         }},
        {"--alpn",
         [&](std::string_view v) -> Status {
             if (v.empty()) return Error("--alpn needs a value");
             out.alpn = std::string(v);
             return ok_status();
         }},
    };
    // These options are entered for dial alone, so serve rejects them as unknown instead of
    // ignoring them.
    if (!serve) {
        with_value.emplace("--node", [&](std::string_view v) -> Status {
            auto id = transport::parse_node_id_hex(v);
            if (!id) return std::move(id).error().context("invalid --node");
            out.node = *id;
            return ok_status();
        });
        with_value.emplace("--direct", [&](std::string_view v) -> Status {
            auto ep = parse_endpoint(v);
            if (!ep) return std::move(ep).error();
            out.direct.push_back(*ep);
            return ok_status();
        });
        // Builds a handler bound to one numeric field. It keeps a reference to that field, so out
        // must stay where it is until the loop below is done.
        const auto number = [](std::string_view option, std::uint64_t& target) {
            return [option, &target](std::string_view v) -> Status {
                auto n = parse_count(option, v);
                if (!n) return std::move(n).error();
                target = *n;
                return ok_status();
            };
        };
        const auto millis = [](std::string_view option, std::chrono::milliseconds& target) {
            return [option, &target](std::string_view v) -> Status {
                auto n = parse_count(option, v);
                if (!n) return std::move(n).error();
                target = std::chrono::milliseconds(static_cast<std::int64_t>(*n));
                return ok_status();
            };
        };
        with_value.emplace("--bytes", number("--bytes", out.bytes));
        with_value.emplace("--rate", number("--rate", out.rate));
        with_value.emplace("--seed", number("--seed", out.seed));
        with_value.emplace("--hold-ms", millis("--hold-ms", out.hold));
        with_value.emplace("--connect-timeout-ms", millis("--connect-timeout-ms", out.connect_timeout));
    }

    for (std::size_t i = 1; i < args.size(); ++i) {
        const auto arg = args[i];
        if (arg == "--no-candidates") {
            no_candidates = true;
        } else if (arg == "--no-observed") {
            out.offer_observed = false;
        } else if (auto it = with_value.find(arg); it != with_value.end()) {
            // The next argument is taken as the value whatever it looks like: in "--alpn --bind"
            // the text "--bind" becomes the ALPN. Only the end of the list counts as missing.
            if (i + 1 >= args.size()) return Error("missing value for " + std::string(arg));
            // Steps over the value, so the loop's own increment lands on the next option.
            if (auto st = it->second(args[++i]); !st) return st.error();
        } else {
            return Error("unknown option " + std::string(arg));
        }
    }

    // Unset candidates would offer every interface address of the machine; a test must choose.
    if (no_candidates == !out.candidates.empty())
        return Error("give either --candidate ADDR (repeatable) or --no-candidates");
    if (serve && !out.key_file) return Error("--key-file is required");
    if (serve && !out.bind) return Error("--bind is required");
    if (!serve && !out.node) return Error("--node is required");
    // With a limit of zero the timer would be due at once and dial could give up before
    // connecting.
    if (!serve && out.connect_timeout.count() == 0) return Error("--connect-timeout-ms must be positive");
    // Moving out is fine at this point because no handler runs any more.
    return std::optional<PeerArgs>(std::move(out));
}

}  // namespace orvik::peer
