/*
 * Builds up metrics text in one growing string. counter and gauge differ only in the type word
 * they pass to sample, which remembers the last family name to decide whether header lines are due
 * before the sample.
 */
#include "common/metrics_text.hpp"

namespace orvik {
namespace {

// HELP text escapes backslash and newline; label values also the double quote.
std::string escaped(std::string_view text, bool quote) {
    std::string out;
    for (char c : text) {
        // Doubling the backslash keeps a literal backslash followed by n distinct from an escaped
        // newline.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quote) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

void MetricsText::counter(std::string_view name, std::string_view help, std::uint64_t value,
                          const MetricLabels& labels) {
    sample("counter", name, help, value, labels);
}

void MetricsText::gauge(std::string_view name, std::string_view help, std::uint64_t value,
                        const MetricLabels& labels) {
    sample("gauge", name, help, value, labels);
}

void MetricsText::sample(std::string_view type, std::string_view name, std::string_view help,
                         std::uint64_t value, const MetricLabels& labels) {
    // Only the previous name is remembered, so returning to an earlier family would write its
    // header again; help and type are used only when the name changes.
    if (family_ != name) {
        family_ = std::string(name);
        text_ += "# HELP " + family_ + " " + escaped(help, false) + "\n";
        text_ += "# TYPE " + family_ + " " + std::string(type) + "\n";
    }
    text_ += family_;
    if (!labels.empty()) {
        text_ += '{';
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (i > 0) text_ += ',';
            text_ += labels[i].first + "=\"" + escaped(labels[i].second, true) + "\"";
        }
        text_ += '}';
    }
    text_ += " " + std::to_string(value) + "\n";
}

}  // namespace orvik
