// orvik-netem: a user-space UDP forwarder that impairs traffic for tests.
//
//   orvik-netem --listen ADDR:PORT --forward ADDR:PORT [--loss P] [--burst-loss P --burst-len N]
//               [--delay-ms D] [--jitter-ms J] [--reorder P]
//               [--blackhole-after-ms A --blackhole-for-ms B] [--loss-for-ms L] [--seed S]
//
// Datagrams arriving at --listen go to --forward from a socket of our own; replies to that socket go back
// to the last address that sent to --listen. Both directions get the same impairments. The same seed and
// the same packet sequence give the same drops and delays. --loss-for-ms ends --loss and --burst-loss
// L ms after the first datagram (a lossy start, e.g. a handshake, then a clean line) and prints
// "loss over" then.
//
// stdout: "listen <addr:port>" once bound, then "blackhole on" / "blackhole off" after each SIGUSR1
// (which toggles a blackhole in both directions). SIGINT or SIGTERM exits with code 0.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Awaits made with this token return their error code in a tuple, so a closed socket or a
// cancelled timer is tested with an if and does not throw out of a detached coroutine.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// Above the largest UDP payload, 65,507 bytes over IPv4, so a receive into a buffer of this size
// does not cut a datagram short.
constexpr std::size_t kMaxDatagram = 65'535;
// Extra hold for a packet picked by --reorder, so the packets behind it overtake it.
constexpr milliseconds kReorderHold{20};

constexpr const char* kUsage =
    "usage: orvik-netem --listen ADDR:PORT --forward ADDR:PORT [--loss P] [--burst-loss P --burst-len N]\n"
    "                   [--delay-ms D] [--jitter-ms J] [--reorder P]\n"
    "                   [--blackhole-after-ms A --blackhole-for-ms B] [--loss-for-ms L] [--seed S]\n";

// The defaults impair nothing. The two optional fields tell an option that was not given from one
// given as 0, which is a valid time.
struct Options {
    udp::endpoint listen;
    udp::endpoint forward;
    double loss = 0;
    // The chance that a datagram starts a burst. burst_len counts that first datagram too, so it
    // has to be at least 1.
    double burst_loss = 0;
    unsigned burst_len = 1;
    milliseconds delay{0};
    milliseconds jitter{0};
    double reorder = 0;
    std::optional<milliseconds> blackhole_after;
    milliseconds blackhole_for{0};
    std::optional<milliseconds> loss_for;
    std::uint64_t seed = 1;
};

// Accepts literal addresses only: make_address() does no name lookup. Port 0 passes, which for the
// listen side lets the kernel pick a port.
orvik::Result<udp::endpoint> parse_endpoint(std::string_view text) {
    const auto bad = [&] {
        return orvik::Error("invalid address \"" + std::string(text) + "\" (want ADDR:PORT)");
    };
    // The last colon splits host from port, so "[::1]:5000" gives "[::1]" and "5000", and the
    // colons inside an IPv6 address stay with the host.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    const auto ptext = text.substr(colon + 1);
    const auto [end, ec] = std::from_chars(ptext.data(), ptext.data() + ptext.size(), port);
    // The end pointer has to reach the end of the text, or "80x" would pass as 80. The port is
    // parsed into a wider type, so 65536 is refused here and does not wrap to 0 in the cast below.
    if (ec != std::errc() || end != ptext.data() + ptext.size() || port > 65'535 || ptext.empty())
        return bad();
    boost::system::error_code aec;
    const auto address = asio::ip::make_address(std::string(host), aec);
    if (aec) return bad();
    return udp::endpoint(address, static_cast<std::uint16_t>(port));
}

// True only if the whole text is one number that fits T. For unsigned types from_chars takes no
// minus sign, so "-1" fails and does not become a huge value.
template <class T>
bool parse_number(std::string_view text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// A "nan" parses as a double but fails both comparisons, so it is refused along with values
// outside 0..1.
bool parse_probability(std::string_view text, double& out) {
    return parse_number(text, out) && out >= 0 && out <= 1;
}

// Both receive loops and deliver_loop() run on one io_context thread, so the members they share
// need no lock. A receive loop decides on a drop, then on a hold, and either sends at once or
// parks the datagram in pending_, from which deliver_loop() sends it when due. Call bind() before
// start(), and keep the object alive while the context runs, because the coroutines use its
// members.
class Netem {
public:
    Netem(asio::io_context& io, Options options)
        : io_(io),
          opt_(std::move(options)),
          front_(io),
          back_(io),
          timer_(io, Clock::time_point::max()),
          rng_(opt_.seed),
          start_(Clock::now()) {}

    orvik::Status bind() {
        boost::system::error_code ec;
        front_.open(opt_.listen.protocol(), ec);
        if (!ec) front_.bind(opt_.listen, ec);
        if (ec)
            return orvik::Error("cannot bind " + opt_.listen.address().to_string(),
                                orvik::Error(ec.message()));
        // The target sees this socket; on the listen address so loopback tests stay on loopback.
        back_.open(opt_.forward.protocol(), ec);
        // The forwarding socket must have the target's address family. If the listen address has
        // the other family it cannot be used here, so the socket binds to the wildcard address of
        // the target's family.
        const auto back_address =
            opt_.listen.protocol() == opt_.forward.protocol()
                ? opt_.listen.address()
                : (opt_.forward.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                  : asio::ip::address(asio::ip::address_v6::any()));
        // Port 0 asks the kernel for a free port, which is the source port the target sees and
        // replies to.
        if (!ec) back_.bind(udp::endpoint(back_address, 0), ec);
        if (ec) return orvik::Error("cannot open the forwarding socket", orvik::Error(ec.message()));
        return orvik::ok_status();
    }

    udp::endpoint local_endpoint() const { return front_.local_endpoint(); }

    void start() {
        asio::co_spawn(io_, receive_loop(true), asio::detached);
        asio::co_spawn(io_, receive_loop(false), asio::detached);
        asio::co_spawn(io_, deliver_loop(), asio::detached);
    }

    // The assignment yields the new state, which main() prints as on or off.
    bool toggle_blackhole() { return manual_blackhole_ = !manual_blackhole_; }

    // Closing the sockets and cancelling the timer completes the pending waits. Their coroutines
    // resume later from the io_context, by which time stopped_ is set, so each loop ends and does
    // not wait again.
    void stop() {
        boost::system::error_code ec;
        front_.close(ec);
        back_.close(ec);
        stopped_ = true;
        timer_.cancel();
    }

    std::uint64_t forwarded() const { return forwarded_; }
    std::uint64_t dropped() const { return dropped_; }

private:
    struct Pending {
        bool to_target;
        udp::endpoint to;
        std::vector<std::uint8_t> bytes;
    };

    // The top 53 random bits scaled by 2^-53 give a double from 0 up to but not including 1. So
    // "uniform() < P" holds on every draw for P = 1.
    double uniform() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }

    // The checks run from the strongest to the weakest, and a datagram lost to a blackhole uses up
    // neither a random draw nor a place in a running burst.
    bool should_drop(Clock::time_point now) {
        if (manual_blackhole_) return true;
        // The window counts from construction, not from the first datagram, and its end is
        // exclusive: with A = 1000 and B = 500, datagrams are dropped from 1000 ms up to just
        // before 1500 ms.
        if (opt_.blackhole_after) {
            const auto from = start_ + *opt_.blackhole_after;
            if (now >= from && now < from + opt_.blackhole_for) return true;
        }
        // Tested before burst_left_, so a burst still running when the lossy start ends is cut off
        // there. The blackholes above are not affected by this limit.
        if (opt_.loss_for && first_ && now >= *first_ + *opt_.loss_for) return false;
        if (burst_left_ > 0) {
            --burst_left_;
            return true;
        }
        if (opt_.burst_loss > 0 && uniform() < opt_.burst_loss) {
            // This datagram is the first of the burst, so with a length of 3 the counter becomes 2
            // and the next two datagrams, from either direction, go as well.
            burst_left_ = opt_.burst_len - 1;
            return true;
        }
        // The test for a positive probability comes first, so an unused --loss takes no number
        // from the generator.
        return opt_.loss > 0 && uniform() < opt_.loss;
    }

    // Draws the jitter first and the reorder choice second, each only if its option is on. The
    // order is part of what makes a seed repeatable, so changing it changes the delays for a given
    // seed.
    milliseconds hold_time() {
        auto hold = opt_.delay;
        if (opt_.jitter.count() > 0) {
            // A jitter of 5 gives a span of 11, so the remainder is 0..10 and the shift by 5 makes
            // it -5..5, both ends included.
            const auto span = static_cast<std::uint64_t>(2 * opt_.jitter.count() + 1);
            hold += milliseconds(static_cast<long long>(rng_() % span) - opt_.jitter.count());
        }
        if (opt_.reorder > 0 && uniform() < opt_.reorder) hold += kReorderHold;
        // Jitter can exceed the delay: a delay of 2 ms with a jitter of -5 ms would be -3 ms, and
        // becomes 0 here.
        return std::max(hold, milliseconds(0));
    }

    asio::awaitable<void> receive_loop(bool from_client) {
        udp::socket& socket = from_client ? front_ : back_;
        std::vector<std::uint8_t> buffer(kMaxDatagram);
        udp::endpoint sender;
        while (!stopped_) {
            auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), sender, nothrow);
            if (stopped_) break;
            if (ec) continue;  // e.g. ICMP port unreachable reported on the next receive
            std::optional<udp::endpoint> to;
            if (from_client) {
                // Updated for each datagram, including ones dropped below, so replies follow the
                // client's latest address.
                client_ = sender;
                to = opt_.forward;
            } else if (sender == opt_.forward && client_) {
                // A reply counts only if it comes from the forward address and a client is already
                // known. Other datagrams leave the target empty and are skipped without touching
                // the counters or the random sequence.
                to = client_;
            }
            if (!to) continue;
            const auto now = Clock::now();
            // Set before should_drop() runs, so the lossy start includes this datagram, and the
            // announcement below is spawned once per run.
            if (!first_) {
                first_ = now;
                if (opt_.loss_for) asio::co_spawn(io_, announce_loss_end(), asio::detached);
            }
            if (should_drop(now)) {
                ++dropped_;
                continue;
            }
            const auto hold = hold_time();
            // The direct path is taken only while nothing is parked. Otherwise a datagram without
            // a hold could pass one that is already due but that deliver_loop() has not yet sent.
            if (hold.count() == 0 && pending_.empty()) {
                send(from_client, *to, {buffer.data(), n});
                continue;
            }
            // Same due time keeps arrival order: multimap inserts after equal keys.
            pending_.emplace(now + hold, Pending{from_client, *to, {buffer.begin(), buffer.begin() + n}});
            // deliver_loop() may be sleeping until a later due time or with no due time at all.
            // The cancel wakes it so that it looks at the first entry again.
            timer_.cancel();
        }
    }

    asio::awaitable<void> announce_loss_end() {
        asio::steady_timer end(io_, *first_ + *opt_.loss_for);
        co_await end.async_wait(nothrow);
        if (stopped_) co_return;
        std::printf("loss over\n");
        std::fflush(stdout);
    }

    // Sleeps until the earliest due time. A wake through cancel() and a real expiry are treated
    // alike: the loop sends whatever is due, then sets the timer from the map again.
    asio::awaitable<void> deliver_loop() {
        while (!stopped_) {
            timer_.expires_at(pending_.empty() ? Clock::time_point::max() : pending_.begin()->first);
            co_await timer_.async_wait(nothrow);
            const auto now = Clock::now();
            while (!pending_.empty() && pending_.begin()->first <= now) {
                // Extracting takes the entry out of the map while the node keeps its bytes alive
                // for the send.
                auto node = pending_.extract(pending_.begin());
                auto& p = node.mapped();
                send(p.to_target, p.to, p.bytes);
            }
        }
    }

    // The send finishes before this returns, so the caller may reuse its buffer. A failed send
    // counts as dropped, in the same counter as the deliberate drops.
    void send(bool to_target, const udp::endpoint& to, std::span<const std::uint8_t> bytes) {
        boost::system::error_code ec;
        (to_target ? back_ : front_).send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
        if (ec) {
            ++dropped_;
        } else {
            ++forwarded_;
        }
    }

    asio::io_context& io_;
    Options opt_;
    udp::socket front_;  // clients talk to this one
    udp::socket back_;   // talks to the target
    asio::steady_timer timer_;
    std::mt19937_64 rng_;
    const Clock::time_point start_;
    std::optional<udp::endpoint> client_;
    std::optional<Clock::time_point> first_;  // the first datagram seen
    std::multimap<Clock::time_point, Pending> pending_;
    unsigned burst_left_ = 0;
    bool manual_blackhole_ = false;
    bool stopped_ = false;
    std::uint64_t forwarded_ = 0;
    std::uint64_t dropped_ = 0;
};

int usage_error(const std::string& what) {
    std::fprintf(stderr, "orvik-netem: %s\n%s", what.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    bool have_listen = false, have_forward = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Apart from the help flags each option takes a value, so the arguments are read in pairs.
        // A repeated option overwrites the earlier value.
        if (i + 1 >= argc) return usage_error("missing value for " + std::string(arg));
        const std::string_view value = argv[++i];
        long long ms = 0;
        const bool is_ms = arg == "--delay-ms" || arg == "--jitter-ms" || arg == "--blackhole-after-ms" ||
                           arg == "--blackhole-for-ms" || arg == "--loss-for-ms";
        if (arg == "--listen" || arg == "--forward") {
            auto ep = parse_endpoint(value);
            if (!ep) return usage_error(ep.error().text());
            (arg == "--listen" ? opt.listen : opt.forward) = *ep;
            (arg == "--listen" ? have_listen : have_forward) = true;
        } else if (arg == "--loss") {
            if (!parse_probability(value, opt.loss)) return usage_error("--loss wants a probability 0..1");
        } else if (arg == "--burst-loss") {
            if (!parse_probability(value, opt.burst_loss)) return usage_error("--burst-loss wants 0..1");
        } else if (arg == "--burst-len") {
            // Zero is refused because should_drop() stores the length minus one in an unsigned
            // counter, where 0 would wrap to a huge burst.
            if (!parse_number(value, opt.burst_len) || opt.burst_len == 0)
                return usage_error("invalid --burst-len");
        } else if (arg == "--reorder") {
            if (!parse_probability(value, opt.reorder))
                return usage_error("--reorder wants a probability 0..1");
        } else if (arg == "--seed") {
            if (!parse_number(value, opt.seed)) return usage_error("invalid --seed");
        } else if (is_ms) {
            if (!parse_number(value, ms) || ms < 0)
                return usage_error("invalid value for " + std::string(arg));
            if (arg == "--delay-ms") opt.delay = milliseconds(ms);
            if (arg == "--jitter-ms") opt.jitter = milliseconds(ms);
            if (arg == "--blackhole-after-ms") opt.blackhole_after = milliseconds(ms);
            // Has an effect only together with --blackhole-after-ms, since should_drop() looks at
            // the window only if its start is set.
            if (arg == "--blackhole-for-ms") opt.blackhole_for = milliseconds(ms);
            if (arg == "--loss-for-ms") opt.loss_for = milliseconds(ms);
        } else {
            return usage_error("unknown option " + std::string(arg));
        }
    }
    if (!have_listen || !have_forward) return usage_error("--listen and --forward are required");

    asio::io_context io(1);
    Netem netem(io, opt);
    if (auto st = netem.bind(); !st) {
        std::fprintf(stderr, "orvik-netem: %s\n", st.error().text().c_str());
        return 1;
    }
    const auto bound = netem.local_endpoint();
    const auto address =
        bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
    std::printf("listen %s:%u\n", address.c_str(), static_cast<unsigned>(bound.port()));
    // Output to a pipe is buffered in full, so without the flush a test waiting for the bound
    // address would not see the line.
    std::fflush(stdout);

    asio::signal_set toggle(io, SIGUSR1);
    asio::signal_set stop_signals(io, SIGINT, SIGTERM);
    stop_signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        netem.stop();
        // The waiting SIGUSR1 handler counts as work, so io.run() would not return while it is
        // armed.
        toggle.cancel();
    });
    // A signal_set wait fires once, so the handler arms the next one itself. It holds arm_toggle
    // by reference, which works because the variable lives in main() until after io.run().
    std::function<void()> arm_toggle = [&] {
        toggle.async_wait([&](const boost::system::error_code& ec, int) {
            if (ec) return;
            std::printf("blackhole %s\n", netem.toggle_blackhole() ? "on" : "off");
            std::fflush(stdout);
            arm_toggle();
        });
    };
    arm_toggle();
    netem.start();
    io.run();
    std::fprintf(stderr, "orvik-netem: forwarded %llu dropped %llu\n",
                 static_cast<unsigned long long>(netem.forwarded()),
                 static_cast<unsigned long long>(netem.dropped()));
    return 0;
}
