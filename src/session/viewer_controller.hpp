#pragma once
// The registry of host sessions, the active host and the pending status. Copies share state.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "common/version.hpp"
#include "session/closing_connections.hpp"
#include "session/tunnel_session.hpp"
#include "session/viewer_status.hpp"

namespace orvik::session {

inline constexpr const char* kProductName = "Orvik Viewer";
inline const char* const kProductVersion = kVersion;  // from project(VERSION)

class ViewerController {
public:
    // Writes the viewer_start log line.
    ViewerController();

    // Pending status, else the active host's session, else the idle status.
    ViewerStatus current_status() const;
    std::vector<ViewerStatus> session_statuses() const;
    Result<ViewerStatus> session_status(const std::string& host) const;
    // The active host's record, or a detached idle record nobody else sees.
    StatusRecordPtr current_status_handle() const;

    TunnelSessionPtr find_session(const std::string& host) const;
    std::optional<std::string> active_host() const;

    void insert_session(const std::string& host, TunnelSessionPtr session);
    void disconnect_host(const std::string& host);
    void disconnect_all();
    // Called after each of the three above, on the caller's thread and under no lock of ours: a front
    // end drops what it showed of a host that is gone at once, not at its next look.
    void on_sessions_changed(std::function<void()> listener);
    // The connections disconnects closed, until their closes went out.
    ClosingConnections& closing() const { return *closing_; }

    void set_pending_status(ViewerStatus status);
    void clear_pending_status();

    // On the active host's record (see apply_status_warning).
    void mark_status_warning(const std::string& text);

private:
    struct Pending {
        mutable std::mutex mutex;
        std::optional<ViewerStatus> status;
    };
    struct Active {
        mutable std::mutex mutex;
        std::optional<std::string> host;
    };
    struct Sessions {
        mutable std::mutex mutex;
        std::unordered_map<std::string, TunnelSessionPtr> map;
    };
    struct Listener {
        std::mutex mutex;
        std::function<void()> changed;
    };

    ViewerStatus idle() const;
    void sessions_changed() const;

    // Lock order: pending -> active -> sessions -> a status record. The listener's lock is taken
    // alone, only to copy it.
    std::shared_ptr<Pending> pending_;
    std::shared_ptr<Active> active_;
    std::shared_ptr<Sessions> sessions_;
    std::shared_ptr<ClosingConnections> closing_;
    std::shared_ptr<Listener> listener_;
};

}  // namespace orvik::session
