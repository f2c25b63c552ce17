/*
 * Keeps the process's counters and renders them as Prometheus text. The rest of the host bumps
 * atomics in one shared object; the renderer reads them one by one with relaxed loads and takes no
 * lock. Refusals are kept in an array whose slots follow the order of kRefusalReasons, so the
 * writer and the renderer must use the same indexes.
 */
#include "host/host_metrics.hpp"

#include <algorithm>

#include "common/metrics_text.hpp"
#include "common/version.hpp"

namespace orvik::host {

// A function-local static is built on the first call, and C++ makes that first call safe when
// several threads race to it.
HostMetrics& host_metrics() {
    static HostMetrics metrics;
    return metrics;
}

// The position in kRefusalReasons is the slot to bump: "expired" is found at index 3. A word that
// is not in the list falls back to slot 0, so "unknown" has to stay the first entry.
void count_refusal(std::string_view reason) {
    const auto* found = std::find(kRefusalReasons.begin(), kRefusalReasons.end(), reason);
    const std::size_t index = found == kRefusalReasons.end() ? 0 : found - kRefusalReasons.begin();
    count_metric(host_metrics().refusals_total[index]);
}

// Each value is loaded separately, so counters that change during a call can be slightly out of
// step with one another in the output.
std::string host_metrics_text(const HostMetrics& m) {
    const auto value = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
    MetricsText out;
    out.counter("orvik_host_connections_total", "Viewer connections accepted.", value(m.connections_total));
    out.gauge("orvik_host_connections", "Viewer connections open now.", value(m.connections_open));
    out.counter("orvik_host_access_granted_total", "Connections granted access by their credential.",
                value(m.access_granted_total));
    // One sample per reason, zeros included, so each reason's series is there before its first
    // refusal.
    for (std::size_t i = 0; i < kRefusalReasons.size(); ++i) {
        out.counter("orvik_host_access_refused_total", "Connections that did not get access, by reason.",
                    value(m.refusals_total[i]), {{"reason", std::string(kRefusalReasons[i])}});
    }
    out.counter("orvik_host_streams_total", "Streams relayed to the gateway.", value(m.streams_total));
    out.gauge("orvik_host_streams", "Streams being relayed now.", value(m.streams_open));
    // Both directions are samples of one metric, told apart by the label, so they share one help
    // text.
    const char* bytes_help = "Bytes copied between viewers and the gateway, by direction.";
    out.counter("orvik_host_relayed_bytes_total", bytes_help, value(m.bytes_to_gateway_total),
                {{"direction", "to_gateway"}});
    out.counter("orvik_host_relayed_bytes_total", bytes_help, value(m.bytes_from_gateway_total),
                {{"direction", "from_gateway"}});
    out.counter("orvik_host_gateway_unreachable_total", "Streams whose gateway connection failed.",
                value(m.gateway_unreachable_total));
    out.counter("orvik_host_relay_failures_total", "Relayed streams that ended in a failure.",
                value(m.relay_failures_total));
    // The value is a constant 1; the information is in the version label.
    out.gauge("orvik_host_build_info", "The running version.", 1, {{"version", kVersion}});
    return out.text();
}

}  // namespace orvik::host
