/*
 * Creates a web profile for a host id the first time it is asked for and returns that same profile
 * afterwards. Each new one gets its page features set, a request interceptor and a download
 * connection before it enters the map, so no caller receives it half set up. Clearing empties the
 * map, and a later request starts afresh.
 */
#include "app/host_profiles.hpp"

#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include "app/host_request_gate.hpp"

namespace orvik::app {

HostProfiles::HostProfiles(DownloadHook on_download, LivePort live_port, QObject* parent)
    : QObject(parent), on_download_(std::move(on_download)), live_port_(std::move(live_port)) {}

HostProfiles::~HostProfiles() {
    // Left to QObject, the child profiles would go only after on_download_ and the map were
    // already destroyed.
    clear();
}

QWebEngineProfile* HostProfiles::profile_for(const QString& host_node_id) {
    if (auto it = profiles_.find(host_node_id); it != profiles_.end()) return it->second;
    auto* profile = new QWebEngineProfile(this);  // no storage name: off the record
    QWebEngineSettings* settings = profile->settings();
    settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    // The lambda copies the lookup and the id, so it needs nothing from this object, and it asks
    // for the port at each call: a reconnect on another port needs no new profile.
    profile->setUrlRequestInterceptor(new HostRequestGate(
        host_node_id, [live = live_port_, host_node_id] { return live(host_node_id); }, profile));
    connect(profile, &QWebEngineProfile::downloadRequested, this,
            [this](QWebEngineDownloadRequest* request) { on_download_(request); });
    profiles_.emplace(host_node_id, profile);
    return profile;
}

void HostProfiles::clear() {
    for (auto& [host, profile] : profiles_) delete profile;
    profiles_.clear();
}

}  // namespace orvik::app
