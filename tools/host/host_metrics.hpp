#pragma once
// The host agent's counters, for the optional metrics listener. Process-wide and lock-free, so the
// connection and relay code only bumps a number.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::host {

// Why a connection did not get access; the log's reason words.
inline constexpr std::array<std::string_view, 8> kRefusalReasons = {
    "unknown", "wrong_secret", "revoked", "expired", "malformed", "timeout", "store_unreadable", "displaced"};

struct HostMetrics {
    std::atomic<std::uint64_t> connections_total{0};
    std::atomic<std::uint64_t> connections_open{0};
    std::atomic<std::uint64_t> access_granted_total{0};
    std::array<std::atomic<std::uint64_t>, kRefusalReasons.size()> refusals_total{};
    std::atomic<std::uint64_t> streams_total{0};
    std::atomic<std::uint64_t> streams_open{0};
    std::atomic<std::uint64_t> bytes_to_gateway_total{0};
    std::atomic<std::uint64_t> bytes_from_gateway_total{0};
    std::atomic<std::uint64_t> gateway_unreachable_total{0};
    std::atomic<std::uint64_t> relay_failures_total{0};
};

HostMetrics& host_metrics();

inline void count_metric(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1) {
    counter.fetch_add(by, std::memory_order_relaxed);
}

// A reason outside kRefusalReasons is counted as "unknown".
void count_refusal(std::string_view reason);

// Holds one unit of a gauge for as long as it lives.
class GaugeHold {
public:
    explicit GaugeHold(std::atomic<std::uint64_t>& gauge) : gauge_(gauge) { count_metric(gauge_); }
    ~GaugeHold() { gauge_.fetch_sub(1, std::memory_order_relaxed); }
    GaugeHold(const GaugeHold&) = delete;
    GaugeHold& operator=(const GaugeHold&) = delete;

private:
    std::atomic<std::uint64_t>& gauge_;
};

// The counters in the Prometheus text format.
std::string host_metrics_text(const HostMetrics& metrics);

}  // namespace orvik::host
