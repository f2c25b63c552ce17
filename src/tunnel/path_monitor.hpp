#pragma once
// Watches which way a session's connection runs (direct or through a relay) and reports each change.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/async_sync.hpp"
#include "transport/endpoint.hpp"
#include "tunnel/host_link.hpp"

namespace orvik::tunnel {

inline constexpr std::chrono::seconds kPathCheckInterval{5};

struct PathClass {
    enum class Kind { direct, relay, other };
    Kind kind = Kind::other;
    std::string detail;  // socket address ("1.2.3.4:5", "[::1]:5"), relay URL, or empty

    friend bool operator==(const PathClass&, const PathClass&) = default;
};

// nullopt while no path is selected.
std::optional<PathClass> classify_path(const transport::PathInfo& path);

// Called with the new path (nullopt: none selected) whenever it differs from the one reported last;
// the first check of a connection always reports. Nothing is reported while the slot is empty.
using PathChangeSink = std::function<void(const std::optional<PathClass>& path)>;

boost::asio::awaitable<void> run_path_monitor(std::shared_ptr<HostLink> link, PathChangeSink report,
                                              std::shared_ptr<StopSignal> stop);

}  // namespace orvik::tunnel
