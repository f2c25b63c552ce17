/*
 * Applies page commands and background updates to the stored configuration and shapes it for
 * display. Each mutation is a lambda run by change_config, which rereads the file first, so the
 * edit lands on current data; an error from the lambda means nothing is saved. Page commands go
 * through page_change and return the preferences as saved, while background ones discard the
 * result. The connection list is keyed by hostNodeId, with the host recorded last at the front.
 */
#include "persistence/preferences.hpp"

#include <algorithm>

#include "common/path_text.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "persistence/config_file.hpp"
#include "persistence/quick_connect.hpp"

namespace orvik::persistence {
namespace {

// Lower bound for a port chosen through save_viewer_preferences only. The upper bound needs no
// test, because the field is a 16-bit unsigned integer.
constexpr std::uint16_t kMinDefaultPort = 1024;
constexpr std::size_t kMaxDisplayNameLength = 64;

const char* const kPortRangeMessage = "默认端口必须在 1024~65535 之间";
const char* const kNameLengthMessage = "设备名称长度必须为 1~64 个字符";
const char* const kRecordNotFoundMessage = "未找到该连接记录";

// Copies what the page shows. The sealed pairing code is reduced to whether one exists, so its
// text does not enter the view, and autoOpenRemote is left out.
ViewerPreferences preferences_of(const StoredConfig& config) {
    ViewerPreferences prefs;
    prefs.defaultPort = config.port;
    prefs.ipv4Only = config.ipv4Only;
    prefs.recentConnections.reserve(config.recentConnections.size());
    for (const StoredRecentConnection& r : config.recentConnections) {
        prefs.recentConnections.push_back(RecentConnectionView{r.hostNodeId, r.displayName, r.lastConnectedAt,
                                                               r.lastPort, r.lastTransportKind,
                                                               r.encryptedPairingCode.has_value()});
    }
    // Without a home folder there is no file to name; every change reports why.
    const auto path = config_path();
    prefs.configPath = path ? path_to_utf8(*path) : std::string();
    return prefs;
}

// Gives the first match, or end() when there is none. The iterator points into the vector, so
// inserting or erasing may invalidate it.
std::vector<StoredRecentConnection>::iterator find_record(StoredConfig& config,
                                                          const std::string& host_node_id) {
    return std::find_if(config.recentConnections.begin(), config.recentConnections.end(),
                        [&](const StoredRecentConnection& r) { return r.hostNodeId == host_node_id; });
}

// One change cycle for a page command: the fresh preferences, or the error with nothing written.
Result<ViewerPreferences> page_change(const std::function<Status(StoredConfig&)>& change) {
    auto saved = change_config(change);
    if (!saved) return std::move(saved).error();
    return preferences_of(*saved);
}

}  // namespace

// An absent lastTransportKind is written as null, so the key is present for every connection.
Json to_json(const ViewerPreferences& prefs) {
    Json recent = Json::array();
    for (const RecentConnectionView& r : prefs.recentConnections) {
        Json item = Json::object();
        item["hostNodeId"] = r.hostNodeId;
        item["displayName"] = r.displayName;
        item["lastConnectedAt"] = r.lastConnectedAt;
        item["lastPort"] = r.lastPort;
        item["lastTransportKind"] = json_or_null(r.lastTransportKind);
        item["quickConnectAvailable"] = r.quickConnectAvailable;
        recent.push_back(std::move(item));
    }
    Json out = Json::object();
    out["defaultPort"] = prefs.defaultPort;
    out["ipv4Only"] = prefs.ipv4Only;
    out["recentConnections"] = std::move(recent);
    out["configPath"] = prefs.configPath;
    return out;
}

// Reads without the configuration lock and cannot report a failure: an unreadable file shows as
// default settings with an empty list.
ViewerPreferences viewer_preferences() {
    return preferences_of(load_config());
}

// Fields not set in `changes` keep their stored values. The request succeeds or fails as a whole:
// a defaultPort of 1023 is refused, and an ipv4Only sent with it is not saved either, while 1024
// passes.
Result<ViewerPreferences> save_viewer_preferences(const PreferenceChanges& changes) {
    return page_change([&](StoredConfig& config) -> Status {
        if (changes.defaultPort) {
            if (*changes.defaultPort < kMinDefaultPort) return Error(kPortRangeMessage);
            config.port = *changes.defaultPort;
        }
        if (changes.autoOpenRemote) config.autoOpenRemote = *changes.autoOpenRemote;
        if (changes.ipv4Only) config.ipv4Only = *changes.ipv4Only;
        return ok_status();
    });
}

Result<ViewerPreferences> rename_recent_connection(const std::string& host_node_id,
                                                   const std::string& display_name) {
    // Trimmed before counting, so a name of spaces has length 0 and is refused. The check comes
    // before the cycle, so a bad name neither takes the lock nor reads the file.
    const std::string name(trim_unicode_whitespace(display_name));
    const std::optional<std::size_t> length = utf8_length(name);
    // Text that is not UTF-8 has no character count to accept.
    if (!length || *length == 0 || *length > kMaxDisplayNameLength) return Error(kNameLengthMessage);
    return page_change([&](StoredConfig& config) -> Status {
        const auto record = find_record(config, host_node_id);
        if (record == config.recentConnections.end()) return Error(kRecordNotFoundMessage);
        record->displayName = name;
        return ok_status();
    });
}

Result<ViewerPreferences> remove_recent_connection(const std::string& host_node_id) {
    return page_change([&](StoredConfig& config) -> Status {
        // Removes every record with this id, so a duplicate in the file cannot survive. A count of
        // zero becomes an error, which skips a pointless write.
        const auto removed = std::erase_if(config.recentConnections, [&](const StoredRecentConnection& r) {
            return r.hostNodeId == host_node_id;
        });
        if (removed == 0) return Error(kRecordNotFoundMessage);
        return ok_status();
    });
}

// Clearing a list that is already empty still saves and succeeds.
Result<ViewerPreferences> clear_recent_connections() {
    return page_change([](StoredConfig& config) -> Status {
        config.recentConnections.clear();
        return ok_status();
    });
}

// Puts the host at the front of the list with the current time, port and transport. A known host
// keeps its display name, so a rename survives reconnecting; a new one starts with its short id.
void record_recent_connection(const std::string& host_node_id, const std::string& pairing_code,
                              std::uint16_t port, const std::optional<std::string>& transport_kind) {
    // Sealing needs nothing from the file, so it runs before the cycle and keeps the lock short.
    std::optional<std::string> sealed;
    // An empty code means none was supplied, and the stored credential is then kept. If sealing
    // fails, `sealed` stays empty and the host is saved without a credential.
    if (!pairing_code.empty()) {
        if (auto protected_text = protect_pairing_code(pairing_code))
            sealed = std::move(protected_text).value();
    }
    (void)change_config([&](StoredConfig& config) -> Status {
        StoredRecentConnection record;
        record.hostNodeId = host_node_id;
        record.displayName = short_host_id(host_node_id);
        std::optional<std::string> previous_credential;
        if (const auto existing = find_record(config, host_node_id);
            existing != config.recentConnections.end()) {
            // Copied out now, because the erase below destroys the old record and invalidates
            // `existing`.
            record.displayName = existing->displayName;
            previous_credential = existing->encryptedPairingCode;
        }
        std::erase_if(config.recentConnections,
                      [&](const StoredRecentConnection& r) { return r.hostNodeId == host_node_id; });
        // A new pairing code always replaces the old credential, even when sealing it failed.
        record.encryptedPairingCode = pairing_code.empty() ? previous_credential : sealed;
        record.lastConnectedAt = unix_seconds_now();
        record.lastPort = port;
        record.lastTransportKind = transport_kind;
        config.recentConnections.insert(config.recentConnections.begin(), std::move(record));
        // A new host on a full list makes 51 entries, and the last one is dropped. A known host
        // was erased first, so 50 entries become 49 and then 50, and nothing is lost.
        if (config.recentConnections.size() > kMaxRecentConnections) {
            config.recentConnections.resize(kMaxRecentConnections);
        }
        return ok_status();
    });
}

// Stores the port as given, without the lower bound that page changes must meet.
void save_default_port(std::uint16_t port) {
    (void)change_config([port](StoredConfig& config) -> Status {
        config.port = port;
        return ok_status();
    });
}

// Updates the record in place, so its position, name and credential stay as they were.
void update_recent_transport(const std::string& host_node_id, std::uint16_t port,
                             const std::string& transport_kind) {
    (void)change_config([&](StoredConfig& config) -> Status {
        const auto record = find_record(config, host_node_id);
        // Reaches no caller; its effect is to end the cycle without a save, so an unknown host is
        // not added.
        if (record == config.recentConnections.end()) return Error("no recent connection for this host");
        record->lastConnectedAt = unix_seconds_now();
        record->lastPort = port;
        record->lastTransportKind = transport_kind;
        return ok_status();
    });
}

}  // namespace orvik::persistence
