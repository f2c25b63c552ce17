/*
 * Turns the command line into Options in two passes. The loop takes flag and value pairs, refuses
 * a flag that belongs to the other mode and stores the simple values at once, but keeps the link
 * figures as text. After it, the settings the mode requires are checked and the figures are
 * parsed, the common ones first and each direction on top of them. The order of different flags
 * therefore does not matter; a repeated flag takes its last value.
 */
#include "linkemu/args.hpp"

#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>

namespace orvik::linkemu {
namespace {

// Takes the whole text or nothing: "1500x" stops before the end and a number too large for T sets
// ec, so both give nullopt.
template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// args starts with the mode, not the program's name, so the pairs begin at index 1.
Result<Options> parse_args(const std::vector<std::string>& args) {
    if (args.empty() || (args[0] != "tun" && args[0] != "udp"))
        return Error("the first argument is tun or udp");
    Options o;
    o.mode = args[0] == "tun" ? Mode::tun : Mode::udp;
    std::string both, a_to_b, b_to_a;
    for (std::size_t i = 1; i < args.size(); i += 2) {
        const std::string& flag = args[i];
        if (i + 1 >= args.size()) return Error("missing value for " + flag);
        const std::string& value = args[i + 1];
        const auto bad = [&] { return Error("invalid value for " + flag + ": \"" + value + "\""); };
        const bool tun_flag = flag == "--ns-a" || flag == "--ns-b" || flag == "--addr-a" ||
                              flag == "--addr-b" || flag == "--dev" || flag == "--mtu";
        const bool udp_flag = flag == "--listen" || flag == "--forward";
        if ((tun_flag && o.mode != Mode::tun) || (udp_flag && o.mode != Mode::udp))
            return Error(flag + " does not apply to " + args[0]);
        if (flag == "--ns-a") {
            o.a.netns = value;
        } else if (flag == "--ns-b") {
            o.b.netns = value;
        } else if (flag == "--addr-a") {
            // One end's address is the other end's peer, so the two are set together and cannot
            // drift apart.
            o.a.address = o.b.peer = value;
        } else if (flag == "--addr-b") {
            o.b.address = o.a.peer = value;
        } else if (flag == "--dev") {
            o.a.device = o.b.device = value;
        } else if (flag == "--mtu") {
            const auto mtu = number<int>(value);
            if (!mtu || *mtu < 576 || *mtu > 65'535) return bad();
            o.a.mtu = o.b.mtu = *mtu;
        } else if (flag == "--listen") {
            o.listen = value;
        } else if (flag == "--forward") {
            o.forward = value;
        } else if (flag == "--link") {
            both = value;
        } else if (flag == "--a-to-b") {
            a_to_b = value;
        } else if (flag == "--b-to-a") {
            b_to_a = value;
        } else if (flag == "--seed") {
            const auto seed = number<std::uint64_t>(value);
            if (!seed) return bad();
            o.seed = *seed;
        } else if (flag == "--blackhole-after-ms" || flag == "--blackhole-for-ms" ||
                   flag == "--loss-for-ms") {
            // 32 bits of milliseconds, just under 50 days, still fit in Duration's nanoseconds.
            const auto ms = number<std::uint32_t>(value);
            if (!ms) return bad();
            const Duration d = std::chrono::milliseconds(*ms);
            if (flag == "--blackhole-after-ms") o.schedule.blackhole_after = d;
            if (flag == "--blackhole-for-ms") o.schedule.blackhole_for = d;
            if (flag == "--loss-for-ms") o.schedule.loss_for = d;
        } else {
            return Error("unknown option " + flag);
        }
    }
    // The defaults leave these strings empty, so an empty value counts as a missing flag.
    if (o.mode == Mode::tun && (o.a.netns.empty() || o.b.netns.empty()))
        return Error("tun needs --ns-a and --ns-b");
    if (o.mode == Mode::udp && (o.listen.empty() || o.forward.empty()))
        return Error("udp needs --listen and --forward");
    // With --link rate=20mbit,loss=1% and --a-to-b loss=0, a to b keeps the rate without the loss,
    // and b to a keeps both. An absent flag is empty text, which leaves its base as it is.
    auto common = parse_figures(both);
    if (!common) return common.error().context("--link");
    auto forth = parse_figures(a_to_b, *common);
    if (!forth) return forth.error().context("--a-to-b");
    auto back = parse_figures(b_to_a, *common);
    if (!back) return back.error().context("--b-to-a");
    o.a_to_b = *forth;
    o.b_to_a = *back;
    return o;
}

}  // namespace orvik::linkemu
