/*
 * Converts between the text form of the figures and the Figures struct. parse_figures splits the
 * text into key=value items and passes each value to a small parser that accepts it whole or not
 * at all; the range checks come before rounding to integers. Values land in a copy of the base, so
 * keys that are not named keep the base's value. The check that loss and burst fit together waits
 * until the items are read, because either may come first.
 */
#include "linkemu/figures.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

namespace orvik::linkemu {
namespace {

constexpr std::uint64_t kMinQueueBytes = 64 * 1024;

struct Unit {
    std::string_view suffix;
    double factor;
};

// Infinity and NaN are refused here along with negative numbers, so the callers only need to check
// an upper limit.
std::optional<double> parse_double(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value < 0)
        return std::nullopt;
    return value;
}

// A non-negative number followed by one of `units` (longest suffix first); `bare` is the factor for
// a number without one, or nullopt when a unit is required.
std::optional<double> parse_with_unit(std::string_view text, std::initializer_list<Unit> units,
                                      std::optional<double> bare) {
    // The first suffix that fits decides, with no second try: were "bit" listed before "mbit",
    // "20mbit" would leave "20m" and be refused.
    for (const auto& unit : units) {
        if (text.size() > unit.suffix.size() && text.ends_with(unit.suffix)) {
            const auto number = parse_double(text.substr(0, text.size() - unit.suffix.size()));
            if (!number) return std::nullopt;
            return *number * unit.factor;
        }
    }
    if (!bare) return std::nullopt;
    const auto number = parse_double(text);
    if (!number) return std::nullopt;
    return *number * *bare;
}

// "60ms" gives 60 × 1e6 = 60'000'000 ns. The unit is required even for zero: "0ms" is accepted,
// "0" is not.
std::optional<Duration> parse_duration(std::string_view text) {
    const auto ns = parse_with_unit(text, {{"us", 1e3}, {"ms", 1e6}, {"s", 1e9}}, std::nullopt);
    if (!ns || *ns > 3.6e12) return std::nullopt;  // an hour is far beyond any link
    return Duration(static_cast<std::int64_t>(std::llround(*ns)));
}

std::optional<double> parse_fraction(std::string_view text) {
    // Divided, not multiplied by 0.01: "1.5%" then reads as exactly the double "0.015" does.
    auto value = text.ends_with('%') ? parse_double(text.substr(0, text.size() - 1)) : parse_double(text);
    if (value && text.ends_with('%')) *value /= 100;
    if (!value || *value > 1) return std::nullopt;
    return value;
}

// %g keeps six significant digits, so 1'234'568 ns is written as "1.23457ms".
std::string duration_text(Duration d) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%gms", static_cast<double>(d.count()) / 1e6);
    return buffer;
}

}  // namespace

// At 20 Mbit/s with a delay of 30 ms this is 20e6 / 8 × 2 × 0.03 = 150'000 bytes. A rate or delay
// of 0 gives a product of 0, and the minimum applies.
std::uint64_t default_queue_bytes(const Figures& figures) {
    const double bdp =
        static_cast<double>(figures.rate_bps) / 8 * 2 * std::chrono::duration<double>(figures.delay).count();
    return std::max(kMinQueueBytes, static_cast<std::uint64_t>(bdp));
}

// Items apply from left to right, so a repeated key takes its last value; delay and rtt count as
// the same key, since both write f.delay. Empty text returns the base, after the final check on
// loss and burst.
Result<Figures> parse_figures(std::string_view text, const Figures& base) {
    Figures f = base;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto item = text.substr(0, comma);
        // Without a comma, npos + 1 wraps to 0, which cannot equal the size of a text that is not
        // empty; only a real comma at the end matches.
        if (comma + 1 == text.size()) return Error("the figures end in a comma");
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) return Error("\"" + std::string(item) + "\" is not key=value");
        const auto key = item.substr(0, eq);
        const auto value = item.substr(eq + 1);
        const auto bad = [&] {
            return Error("invalid " + std::string(key) + " \"" + std::string(value) + "\"");
        };
        if (key == "rate") {
            const auto bps =
                parse_with_unit(value, {{"gbit", 1e9}, {"mbit", 1e6}, {"kbit", 1e3}, {"bit", 1}}, 1);
            // The limit also keeps the value within what llround can return.
            if (!bps || *bps > 1e12) return bad();
            f.rate_bps = static_cast<std::uint64_t>(std::llround(*bps));
        } else if (key == "queue") {
            const auto bytes = parse_with_unit(
                value, {{"kib", 1024}, {"mib", 1 << 20}, {"kb", 1e3}, {"mb", 1e6}, {"b", 1}}, 1);
            if (!bytes || *bytes > 1e10) return bad();
            f.queue_bytes = static_cast<std::uint64_t>(std::llround(*bytes));
        } else if (key == "delay" || key == "rtt" || key == "jitter" || key == "reorder_gap") {
            auto d = parse_duration(value);
            if (!d) return bad();
            if (key == "delay") f.delay = *d;
            // A round trip crosses both directions: rtt=60ms sets 30 ms here, and the other
            // direction has to supply its own half.
            if (key == "rtt") f.delay = *d / 2;
            if (key == "jitter") f.jitter = *d;
            if (key == "reorder_gap") f.reorder_gap = *d;
        } else if (key == "loss" || key == "reorder") {
            const auto p = parse_fraction(value);
            if (!p) return bad();
            (key == "loss" ? f.loss : f.reorder) = *p;
        } else if (key == "burst") {
            const auto b = parse_double(value);
            if (!b || *b < 1 || *b > 1e6) return bad();
            f.burst = *b;
        } else {
            return Error("unknown key \"" + std::string(key) + "\"");
        }
    }
    // The chain enters its lossy state with p = loss / (burst × (1 − loss)), a probability.
    if (f.burst > 1 && f.loss < 1 && f.loss > f.burst / (1 + f.burst))
        return Error("a loss of " + std::to_string(f.loss) + " cannot come in runs as short as " +
                     std::to_string(f.burst));
    return f;
}

// A queue of 0 is written as the size it stands for, so parsing this text gives that explicit size
// and not 0.
std::string figures_text(const Figures& f) {
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, "rate=%llubit,queue=%llub,",
                  static_cast<unsigned long long>(f.rate_bps),
                  static_cast<unsigned long long>(f.queue_bytes ? f.queue_bytes : default_queue_bytes(f)));
    std::string out = numbers;
    out += "delay=" + duration_text(f.delay) + ",jitter=" + duration_text(f.jitter);
    std::snprintf(numbers, sizeof numbers, ",loss=%g,burst=%g,reorder=%g,reorder_gap=", f.loss, f.burst,
                  f.reorder);
    out += numbers + duration_text(f.reorder_gap);
    return out;
}

}  // namespace orvik::linkemu
