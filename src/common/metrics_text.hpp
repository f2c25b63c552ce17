#pragma once
// Counters and gauges in the Prometheus text exposition format (version 0.0.4).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

// Writes each family's # HELP and # TYPE once, before its first sample; samples of one family must
// follow each other. Label values are escaped, so outside text cannot add lines.
class MetricsText {
public:
    void counter(std::string_view name, std::string_view help, std::uint64_t value,
                 const MetricLabels& labels = {});
    void gauge(std::string_view name, std::string_view help, std::uint64_t value,
               const MetricLabels& labels = {});
    const std::string& text() const { return text_; }

private:
    void sample(std::string_view type, std::string_view name, std::string_view help, std::uint64_t value,
                const MetricLabels& labels);

    std::string text_;
    std::string family_;
};

}  // namespace orvik
