#pragma once
// Preferences and recent connections on top of the configuration file.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace orvik::persistence {

inline constexpr std::size_t kMaxRecentConnections = 50;

struct RecentConnectionView {
    std::string hostNodeId;
    std::string displayName;
    std::uint64_t lastConnectedAt = 0;
    std::uint16_t lastPort = 0;
    std::optional<std::string> lastTransportKind;
    bool quickConnectAvailable = false;
};

struct ViewerPreferences {
    std::uint16_t defaultPort = 0;
    bool ipv4Only = false;
    std::vector<RecentConnectionView> recentConnections;
    std::string configPath;
};

// Keys in the fixed order the pages expect; absent values as null.
Json to_json(const ViewerPreferences& prefs);

ViewerPreferences viewer_preferences();

struct PreferenceChanges {
    std::optional<std::uint16_t> defaultPort;
    std::optional<bool> autoOpenRemote;
    std::optional<bool> ipv4Only;
};

// Page operations: each returns the fresh preferences or the message (with cause) for the page.
Result<ViewerPreferences> save_viewer_preferences(const PreferenceChanges& changes);
Result<ViewerPreferences> rename_recent_connection(const std::string& host_node_id,
                                                   const std::string& display_name);
Result<ViewerPreferences> remove_recent_connection(const std::string& host_node_id);
Result<ViewerPreferences> clear_recent_connections();

// Background operations: failures are dropped.
void record_recent_connection(const std::string& host_node_id, const std::string& pairing_code,
                              std::uint16_t port, const std::optional<std::string>& transport_kind);
void save_default_port(std::uint16_t port);
void update_recent_transport(const std::string& host_node_id, std::uint16_t port,
                             const std::string& transport_kind);

}  // namespace orvik::persistence
