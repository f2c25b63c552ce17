#pragma once
// The status of one host connection as the pages see it, and the locked record a session updates.
// The words in it come from status_wording; the tunnel's tasks only report what happened.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace orvik::session {

enum class Phase { idle, connecting, connected, reconnecting };

// The name the pages and the diagnostics report see ("idle", "connecting", ...).
std::string_view phase_name(Phase phase);

// The field names are the keys the pages read.
struct ViewerStatus {
    Phase phase = Phase::idle;
    std::string phaseLabel;
    std::string message;
    std::string detail;
    std::optional<std::uint16_t> port;
    std::optional<std::string> proxyUrl;
    std::optional<std::string> transportKind;
    std::optional<std::string> transportDetail;
    std::optional<std::string> hostNodeId;
    std::optional<std::string> error;
    std::optional<std::uint16_t> savedPort;
    std::uint32_t reconnectCount = 0;
    std::optional<std::uint64_t> lastHealthCheck;

    friend bool operator==(const ViewerStatus&, const ViewerStatus&) = default;
};

// Connected, or connected before and on the way back: the host's proxy address stays usable.
inline bool is_live(const ViewerStatus& s) {
    return s.phase == Phase::connected || s.phase == Phase::reconnecting;
}

// The 13 keys in their fixed order, null for absent values.
Json to_json(const ViewerStatus& status);

// A status shared between the registry and a session's tasks; readers always get a whole copy.
class StatusRecord {
public:
    explicit StatusRecord(ViewerStatus initial) : status_(std::move(initial)) {}

    ViewerStatus snapshot() const {
        std::lock_guard lock(mutex_);
        return status_;
    }
    // Changes fields in place under the record's lock.
    void update(const std::function<void(ViewerStatus&)>& change) {
        std::lock_guard lock(mutex_);
        change(status_);
    }

private:
    mutable std::mutex mutex_;
    ViewerStatus status_;
};

using StatusRecordPtr = std::shared_ptr<StatusRecord>;

}  // namespace orvik::session
