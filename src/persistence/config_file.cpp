/*
 * Turns the stored settings into JSON text and back, and runs the cycle that changes them. Reading
 * goes from config_path through the file bytes to parse_config, which passes the root to
 * read_config and each list element to read_recent; saving serializes the whole record and
 * replaces the file in one step. change_config chains both under one process-wide mutex.
 * load_config and save_config do not take that mutex, so an edit based on stored values belongs in
 * change_config.
 */
#include "persistence/config_file.hpp"

#include <limits>
#include <mutex>
#include <system_error>

#include "common/json.hpp"
#include "platform/app_dirs.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"

namespace orvik::persistence {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileName = "viewer-config.json";

// Built on first use, which the language makes thread-safe. The mutex is not recursive, so code
// that runs under it must not ask for it again.
std::mutex& config_mutex() {
    static std::mutex m;
    return m;
}

// Integers only: 9000.0 and 9e3 are numbers but not integers, and are refused like any other type.
Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, const std::string& key) {
    // Shared by both ways to fail, wrong type and out of range: 70000 for a port gives "port" must
    // be an integer from 0 to 65535.
    const std::string expected = "\"" + key + "\" must be an integer from 0 to " + std::to_string(max);
    // Must be tested first, because is_number_integer is true for unsigned values too. A number
    // above max returns nothing here and drops to the error at the end.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= max) return n;
    } else if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();  // "-0" arrives here as a signed zero
        // Any other signed value is refused, so -1 cannot wrap round to a huge unsigned number.
        if (n == 0) return std::uint64_t{0};
    }
    return Error(expected);
}

Result<bool> read_bool(const Json& value, const std::string& key) {
    if (value.is_boolean()) return value.get<bool>();
    return Error("\"" + key + "\" must be true or false");
}

Result<std::string> read_string(const Json& value, const std::string& key) {
    if (value.is_string()) return value.get<std::string>();
    return Error("\"" + key + "\" must be a string");
}

// An explicit null gives the same empty optional that a record keeps when the key is absent.
Result<std::optional<std::string>> read_optional_string(const Json& value, const std::string& key) {
    if (value.is_null()) return std::optional<std::string>{};
    if (value.is_string()) return std::optional<std::string>{value.get<std::string>()};
    return Error("\"" + key + "\" must be a string or null");
}

// Reads one list element. Unknown keys are skipped, so they vanish at the next save; the first bad
// value ends the read, and its error carries the position, such as recentConnections[2].
Result<StoredRecentConnection> read_recent(const Json& value, std::size_t index) {
    const std::string where = "recentConnections[" + std::to_string(index) + "]";
    if (!value.is_object()) return Error(where + " must be an object");
    StoredRecentConnection record;
    // Presence is tracked apart from the values, since a stored lastPort of 0 equals the field's
    // default and could not be told from a missing key.
    bool has_id = false, has_name = false, has_time = false, has_port = false;
    for (const auto& [key, item] : value.items()) {
        if (key == "hostNodeId") {
            auto r = read_string(item, key);
            if (!r) return std::move(r).error().context(where);
            record.hostNodeId = std::move(r).value();
            has_id = true;
        } else if (key == "displayName") {
            auto r = read_string(item, key);
            if (!r) return std::move(r).error().context(where);
            record.displayName = std::move(r).value();
            has_name = true;
        } else if (key == "lastConnectedAt") {
            auto r = read_unsigned(item, std::numeric_limits<std::uint64_t>::max(), key);
            if (!r) return std::move(r).error().context(where);
            record.lastConnectedAt = *r;
            has_time = true;
        } else if (key == "lastPort") {
            auto r = read_unsigned(item, std::numeric_limits<std::uint16_t>::max(), key);
            if (!r) return std::move(r).error().context(where);
            // The limit passed to read_unsigned is 65535, so this cast cannot lose bits.
            record.lastPort = static_cast<std::uint16_t>(*r);
            has_port = true;
        } else if (key == "lastTransportKind") {
            auto r = read_optional_string(item, key);
            if (!r) return std::move(r).error().context(where);
            record.lastTransportKind = std::move(r).value();
        } else if (key == "encryptedPairingCode") {
            auto r = read_optional_string(item, key);
            if (!r) return std::move(r).error().context(where);
            record.encryptedPairingCode = std::move(r).value();
        }
    }
    // Keys may come in any order, so absence is known only after the loop. The two optional keys
    // are not required.
    if (!has_id) return Error(where + " lacks \"hostNodeId\"");
    if (!has_name) return Error(where + " lacks \"displayName\"");
    if (!has_time) return Error(where + " lacks \"lastConnectedAt\"");
    if (!has_port) return Error(where + " lacks \"lastPort\"");
    return record;
}

// Absent keys keep the struct's defaults, so an empty object reads as port 8088, autoOpenRemote
// true, ipv4Only false and no connections. A key that is present with a bad value fails the whole
// parse, as does a single bad connection. Ports below 1024 are accepted here.
Result<StoredConfig> read_config(const Json& root) {
    if (!root.is_object()) return Error("the configuration must be a JSON object");
    StoredConfig config;
    for (const auto& [key, item] : root.items()) {
        if (key == "port") {
            auto r = read_unsigned(item, std::numeric_limits<std::uint16_t>::max(), key);
            if (!r) return std::move(r).error();
            config.port = static_cast<std::uint16_t>(*r);
        } else if (key == "autoOpenRemote") {
            auto r = read_bool(item, key);
            if (!r) return std::move(r).error();
            config.autoOpenRemote = *r;
        } else if (key == "ipv4Only") {
            auto r = read_bool(item, key);
            if (!r) return std::move(r).error();
            config.ipv4Only = *r;
        } else if (key == "recentConnections") {
            if (!item.is_array()) return Error("\"recentConnections\" must be an array");
            config.recentConnections.reserve(item.size());
            for (std::size_t i = 0; i < item.size(); ++i) {
                auto r = read_recent(item[i], i);
                if (!r) return std::move(r).error();
                config.recentConnections.push_back(std::move(r).value());
            }
        }
    }
    return config;
}

const char* const kReadFailedMessage = "读取配置失败";

}  // namespace

Result<fs::path> config_path() {
    auto dir = platform::find_app_data_dir();
    if (!dir) return std::move(dir).error();
    return *dir / kFileName;
}

Result<StoredConfig> parse_config(std::string_view bytes) {
    // Exceptions from the parser or from allocation become an Error, so callers have one kind of
    // failure to handle.
    try {
        auto json = read_json(bytes);
        if (!json) return std::move(json).error();
        return read_config(*json);
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

// Writes all six keys of each connection, with null for an absent optional, so the keys
// read_recent insists on are there when the text is read back. List order is kept.
Result<std::string> serialize_config(const StoredConfig& config) {
    try {
        Json recent = Json::array();
        for (const StoredRecentConnection& r : config.recentConnections) {
            Json item = Json::object();
            item["hostNodeId"] = r.hostNodeId;
            item["displayName"] = r.displayName;
            item["lastConnectedAt"] = r.lastConnectedAt;
            item["lastPort"] = r.lastPort;
            item["lastTransportKind"] = json_or_null(r.lastTransportKind);
            item["encryptedPairingCode"] = json_or_null(r.encryptedPairingCode);
            recent.push_back(std::move(item));
        }
        Json root = Json::object();
        root["port"] = config.port;
        root["autoOpenRemote"] = config.autoOpenRemote;
        root["ipv4Only"] = config.ipv4Only;
        root["recentConnections"] = std::move(recent);
        auto text = write_json(root, 2);
        if (!text) return std::move(text).error().context("序列化配置失败");
        return text;
    } catch (const std::exception& e) {
        return Error("序列化配置失败", Error(e.what()));
    }
}

Result<StoredConfig> read_config_for_change() {
    try {
        auto path = config_path();
        if (!path) return std::move(path).error().context(kReadFailedMessage);
        auto bytes = platform::read_file_if_present(*path);
        if (!bytes) return std::move(bytes).error().context(kReadFailedMessage);
        // The Result holds an optional: an empty optional means no file, while a file of zero
        // bytes has a value and goes on to the parser.
        if (!*bytes) return StoredConfig{};
        auto parsed = parse_config(**bytes);
        if (!parsed) return StoredConfig{};  // damaged: the defaults, and the next save repairs it
        return std::move(parsed).value();
    } catch (const std::exception& e) {
        return Error(kReadFailedMessage, Error(e.what()));
    }
}

// Turns read errors into defaults too, which suits display and lookup. Saving this result after a
// failed read would overwrite the stored connections.
StoredConfig load_config() {
    auto config = read_config_for_change();
    return config ? std::move(config).value() : StoredConfig{};
}

Status save_config(const StoredConfig& config) {
    fs::path path;
    try {
        auto found = config_path();
        if (!found) return std::move(found).error().context("创建配置目录失败");
        path = std::move(found).value();
        std::error_code ec;
        // An existing folder is no error here. find_app_data_dir ignores a failure to create the
        // folder, so this call is where it is reported.
        fs::create_directories(path.parent_path(), ec);
        if (ec) return Error("创建配置目录失败", Error(ec.message()));
    } catch (const std::exception& e) {
        return Error("创建配置目录失败", Error(e.what()));
    }
    // Serializing comes before the file is touched, so a failure here leaves the old content in
    // place.
    auto bytes = serialize_config(config);
    if (!bytes) return std::move(bytes).error();
    // load_config reads without the lock; replacing the file whole means it meets the old or the
    // new content, not half of each.
    if (Status written = platform::replace_file_atomically(path, *bytes); !written.ok()) {
        return std::move(written).error().context("保存配置失败");
    }
    return ok_status();
}

Result<StoredConfig> change_config(const std::function<Status(StoredConfig&)>& change) {
    // Held across read, change and save. If it were released in between, two threads could start
    // from the same list and the later save would drop the other's record. `change` runs under it
    // too, so it must not call change_config and should stay short.
    std::lock_guard lock(config_mutex());
    auto read = read_config_for_change();
    if (!read) return std::move(read).error();
    StoredConfig config = std::move(read).value();
    // Edits are made to a local copy, so whatever `change` altered before returning an error is
    // discarded.
    if (Status changed = change(config); !changed.ok()) return std::move(changed).error();
    if (Status saved = save_config(config); !saved.ok()) return std::move(saved).error();
    return config;
}

}  // namespace orvik::persistence
