#pragma once
// Reports which way a session's connection runs (direct or through a relay) and logs every change.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/async_sync.hpp"
#include "transport/endpoint.hpp"
#include "tunnel/host_link.hpp"
#include "tunnel/viewer_status.hpp"

namespace orvik::tunnel {

inline constexpr std::chrono::seconds kPathCheckInterval{5};

struct PathClass {
    std::string kind;    // "P2P 直连", "中继" or "其他"
    std::string detail;  // socket address, relay URL, or empty
};

// nullopt while no path is selected.
std::optional<PathClass> classify_path(const transport::PathInfo& path);
// "kind (detail)", or "未知(路径尚未建立)" when there is no path.
std::string path_text(const std::optional<PathClass>& path);

boost::asio::awaitable<void> run_path_monitor(std::shared_ptr<HostLink> link, StatusRecordPtr status,
                                              std::shared_ptr<StopSignal> stop);

}  // namespace orvik::tunnel
