#pragma once
// One browser profile per connected host, keyed by its node id (never by its port, which another
// host may get later). Off the record: cookies, storage, cache and permission answers live in
// memory for the application's run, so a login survives a reconnect and a new connect of the same
// host, and nothing of one host is ever visible to another. Each profile's requests reach its host's
// live proxy alone (HostRequestGate). Views must go before their profile.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include <QObject>
#include <QString>

class QWebEngineDownloadRequest;
class QWebEngineProfile;

namespace orvik::app {

class HostProfiles : public QObject {
public:
    using DownloadHook = std::function<void(QWebEngineDownloadRequest*)>;
    // The host's live proxy port now, nullopt while it is not connected; any thread.
    using LivePort = std::function<std::optional<std::uint16_t>(const QString& host_node_id)>;

    HostProfiles(DownloadHook on_download, LivePort live_port, QObject* parent = nullptr);
    ~HostProfiles() override;

    // The host's profile, made on first use. UI thread.
    QWebEngineProfile* profile_for(const QString& host_node_id);
    // Deletes every profile; the views on them must be gone.
    void clear();

private:
    DownloadHook on_download_;
    LivePort live_port_;
    std::map<QString, QWebEngineProfile*> profiles_;
};

}  // namespace orvik::app
