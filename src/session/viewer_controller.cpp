/*
 * Keeps the registry of host sessions and answers which status the pages should see. Inserting or
 * disconnecting changes the session map and the active host under their own locks, passes closed
 * connections to the closing list and then notifies the listener. Status queries go from the
 * pending status to the active host to its session, and fall back to the idle status. Sessions and
 * records are shared pointers, so one that was looked up stays valid after its host is removed.
 */
#include "session/viewer_controller.hpp"

#include "log/event_log.hpp"
#include "persistence/config_file.hpp"
#include "session/status_wording.hpp"
#include "transport/constants.hpp"
#include "tunnel/local_proxy.hpp"

namespace orvik::session {

// The stop signal is raised before the connection closes, so it is already set when the tasks can
// notice the close. A session without a signal or a link skips those steps; its tasks are still
// aborted.
transport::Connection stop_session(TunnelSession& session) {
    if (session.stop) session.stop->trigger();
    transport::Connection closed;
    if (session.link) {
        if (auto connection = session.link->take_connection()) {
            tunnel::close_host_connection(*connection);
            closed = std::move(*connection);
        }
    }
    session.proxy_listener.abort();
    session.path_monitor.abort();
    session.supervisor.abort();
    session.lan_beacon.abort();
    return closed;
}

// Copying a controller copies only these pointers, so the start line is logged once per
// constructed registry and not per copy.
ViewerController::ViewerController()
    : pending_(std::make_shared<Pending>()),
      active_(std::make_shared<Active>()),
      sessions_(std::make_shared<Sessions>()),
      closing_(std::make_shared<ClosingConnections>()),
      listener_(std::make_shared<Listener>()) {
    write_log_line(std::string("viewer_start version=") + kProductVersion +
                   " quic_stream_recv=" + std::to_string(transport::kDefaultStreamReceiveWindow) +
                   " quic_connection_recv=" + std::to_string(transport::kDefaultConnectionReceiveWindow) +
                   " browser_tcp_send=" + std::to_string(tunnel::kBrowserSendBuffer));
}

void ViewerController::on_sessions_changed(std::function<void()> listener) {
    std::lock_guard lock(listener_->mutex);
    listener_->changed = std::move(listener);
}

void ViewerController::sessions_changed() const {
    std::function<void()> changed;
    {
        std::lock_guard lock(listener_->mutex);
        // Calling a copy after the lock is released lets the listener query this controller or
        // register a replacement without deadlocking.
        changed = listener_->changed;
    }
    if (changed) changed();
}

ViewerStatus ViewerController::idle() const {
    return idle_status(persistence::load_config().port);
}

ViewerStatus ViewerController::current_status() const {
    // Held until the function returns, so a pending status cannot be set or cleared halfway
    // through the fallback.
    std::lock_guard pending_lock(pending_->mutex);
    if (pending_->status) return *pending_->status;

    std::optional<std::string> host;
    {
        std::lock_guard lock(active_->mutex);
        host = active_->host;
    }
    if (!host) return idle();

    StatusRecordPtr record;
    {
        std::lock_guard lock(sessions_->mutex);
        if (auto it = sessions_->map.find(*host); it != sessions_->map.end()) record = it->second->status;
    }
    // The host may have lost its session since it was read above; the idle status covers that too.
    return record ? record->snapshot() : idle();
}

// Each record is locked while the sessions lock is held, which follows the lock order. The map is
// unordered, so the results have no fixed order.
std::vector<ViewerStatus> ViewerController::session_statuses() const {
    std::lock_guard lock(sessions_->mutex);
    std::vector<ViewerStatus> out;
    out.reserve(sessions_->map.size());
    for (const auto& [host, session] : sessions_->map) out.push_back(session->status->snapshot());
    return out;
}

Result<ViewerStatus> ViewerController::session_status(const std::string& host) const {
    std::lock_guard lock(sessions_->mutex);
    auto it = sessions_->map.find(host);
    if (it == sessions_->map.end()) return no_session_error();
    return it->second->status->snapshot();
}

StatusRecordPtr ViewerController::current_status_handle() const {
    std::optional<std::string> host = active_host();
    if (host) {
        std::lock_guard lock(sessions_->mutex);
        if (auto it = sessions_->map.find(*host); it != sessions_->map.end()) return it->second->status;
    }
    return std::make_shared<StatusRecord>(idle());
}

TunnelSessionPtr ViewerController::find_session(const std::string& host) const {
    std::lock_guard lock(sessions_->mutex);
    auto it = sessions_->map.find(host);
    return it == sessions_->map.end() ? nullptr : it->second;
}

std::optional<std::string> ViewerController::active_host() const {
    std::lock_guard lock(active_->mutex);
    return active_->host;
}

void ViewerController::insert_session(const std::string& host, TunnelSessionPtr session) {
    {
        std::lock_guard lock(sessions_->mutex);
        if (auto it = sessions_->map.find(host); it != sessions_->map.end()) {
            // A host has at most one session: the old one is stopped before its entry goes, and
            // its connection is kept in the closing list.
            closing_->add(stop_session(*it->second));
            sessions_->map.erase(it);
        }
    }
    {
        std::lock_guard lock(sessions_->mutex);
        sessions_->map[host] = std::move(session);
    }
    {
        std::lock_guard lock(active_->mutex);
        // The newest session becomes the active one, even if another host was active before.
        active_->host = host;
    }
    sessions_changed();
}

void ViewerController::disconnect_host(const std::string& host) {
    write_log_line("disconnect host_node_id=" + host);
    {
        std::lock_guard lock(sessions_->mutex);
        // An unknown host is no error; the listener is still notified.
        if (auto it = sessions_->map.find(host); it != sessions_->map.end()) {
            closing_->add(stop_session(*it->second));
            sessions_->map.erase(it);
        }
    }
    {
        // The active lock stays held while a successor is picked, so no other thread can change
        // the active host in between.
        std::lock_guard active_lock(active_->mutex);
        if (active_->host == host) {
            std::lock_guard sessions_lock(sessions_->mutex);
            if (sessions_->map.empty()) {
                active_->host.reset();
            } else {
                // Any remaining host will do. With A, B and C connected and A active, removing A
                // activates B or C, while removing B leaves A active.
                active_->host = sessions_->map.begin()->first;
            }
        }
    }
    sessions_changed();
}

void ViewerController::disconnect_all() {
    std::unordered_map<std::string, TunnelSessionPtr> taken;
    {
        std::lock_guard lock(sessions_->mutex);
        // Swapping empties the registry in one step, so sessions are stopped without holding its
        // lock and queries no longer find them.
        taken.swap(sessions_->map);
    }
    write_log_line("disconnect_all count=" + std::to_string(taken.size()));
    for (auto& [host, session] : taken) closing_->add(stop_session(*session));
    {
        std::lock_guard lock(active_->mutex);
        active_->host.reset();
    }
    sessions_changed();
}

// Overrides every session in current_status until clear_pending_status is called; session_status
// and session_statuses ignore it.
void ViewerController::set_pending_status(ViewerStatus status) {
    std::lock_guard lock(pending_->mutex);
    pending_->status = std::move(status);
}

void ViewerController::clear_pending_status() {
    std::lock_guard lock(pending_->mutex);
    pending_->status.reset();
}

void ViewerController::mark_status_warning(const std::string& text) {
    // With no session for the active host, the text goes to a detached record and is not shown.
    apply_status_warning(*current_status_handle(), text);
}

}  // namespace orvik::session
