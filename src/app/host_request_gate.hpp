#pragma once
// Every request of a host's page, whatever the state of its view: on to the host's live proxy
// origin, blocked anywhere else (each of the first 64 blocked origins logged once). Installed on the
// host's profile.

#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include <QString>
#include <QWebEngineUrlRequestInterceptor>

namespace orvik::app {

class HostRequestGate : public QWebEngineUrlRequestInterceptor {
public:
    // The host's live proxy port now; nullopt while it is not connected.
    using LivePort = std::function<std::optional<std::uint16_t>()>;

    HostRequestGate(QString host_node_id, LivePort live_port, QObject* parent);

    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

private:
    QString host_node_id_;
    LivePort live_port_;
    std::mutex logged_mutex_;
    std::set<QString> logged_;
};

}  // namespace orvik::app
