#pragma once
// viewer-config.json: the stored settings and recent connections.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace orvik::persistence {

inline constexpr std::uint16_t kDefaultPort = 8088;

struct StoredRecentConnection {
    std::string hostNodeId;
    std::string displayName;
    std::uint64_t lastConnectedAt = 0;
    std::uint16_t lastPort = 0;
    std::optional<std::string> lastTransportKind;
    std::optional<std::string> encryptedPairingCode;

    friend bool operator==(const StoredRecentConnection&, const StoredRecentConnection&) = default;
};

struct StoredConfig {
    std::uint16_t port = kDefaultPort;
    bool autoOpenRemote = true;
    bool ipv4Only = false;
    std::vector<StoredRecentConnection> recentConnections;

    friend bool operator==(const StoredConfig&, const StoredConfig&) = default;
};

// app_data_dir / "viewer-config.json", computed anew on every call; an error without a home folder.
Result<std::filesystem::path> config_path();

// Never fails: a missing, unreadable or damaged file reads as the defaults.
StoredConfig load_config();

// The read a change starts from: a missing or damaged file is the defaults, but a file that exists and
// cannot be read now (permissions, no descriptors left) is the error "读取配置失败" with the cause, so
// that a save cannot replace the user's recent hosts with defaults.
Result<StoredConfig> read_config_for_change();

// Writes the whole record; errors "创建配置目录失败", "序列化配置失败" or "保存配置失败" with the cause.
Status save_config(const StoredConfig& config);

// The exact bytes save_config writes (pretty, two-space indent, fixed key order, no final newline).
Result<std::string> serialize_config(const StoredConfig& config);
// The parse load_config uses, without the fallback (for tests and fuzzing).
Result<StoredConfig> parse_config(std::string_view bytes);

// One load-change-save cycle under the process-wide configuration lock, which waits on no other lock.
// `change` returns an error to abandon the cycle without saving. Returns the config as saved.
Result<StoredConfig> change_config(const std::function<Status(StoredConfig&)>& change);

}  // namespace orvik::persistence
