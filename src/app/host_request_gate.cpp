/*
 * Blocks requests of a host's page that the target rules do not allow. Each request's address is
 * cut into scheme, host and port, then judged against the live port as it is at that moment; an
 * allowed one returns untouched. A blocked one is logged by origin, with a mutex around the set
 * that keeps repeats out of the log.
 */
#include "app/host_request_gate.hpp"

#include <QUrl>
#include <QWebEngineUrlRequestInfo>

#include "app/host_page.hpp"
#include "app/host_targets.hpp"
#include "log/event_log.hpp"

namespace orvik::app {
namespace {

constexpr std::size_t kLoggedOrigins = 64;

}  // namespace

HostRequestGate::HostRequestGate(QString host_node_id, LivePort live_port, QObject* parent)
    : QWebEngineUrlRequestInterceptor(parent),
      host_node_id_(std::move(host_node_id)),
      live_port_(std::move(live_port)) {}

void HostRequestGate::interceptRequest(QWebEngineUrlRequestInfo& info) {
    QUrl url = info.requestUrl();
    // A blob: address names the origin that made it.
    if (url.scheme() == "blob") url = QUrl(url.path());
    // The target below only points into these two arrays, so they must stay alive until the check
    // is done.
    const QByteArray scheme = url.scheme().toLower().toUtf8();
    const QByteArray host = url.host().toLower().toUtf8();
    const int port = url.port();
    // QUrl gives -1 when the address names no port; that becomes nullopt, which matches no live
    // port.
    const TargetParts target{
        std::string_view(scheme.constData(), static_cast<std::size_t>(scheme.size())),
        std::string_view(host.constData(), static_cast<std::size_t>(host.size())),
        port >= 0 && port <= 0xFFFF ? std::optional(static_cast<std::uint16_t>(port)) : std::nullopt};
    if (host_request_allowed(target, live_port_())) return;
    info.block(true);
    const QString origin = origin_text(url);
    {
        // A page can name endless origins: the log names the first few.
        std::lock_guard lock(logged_mutex_);
        // A full set skips the insert too, so it stops growing; the request is already blocked by
        // now.
        if (logged_.size() >= kLoggedOrigins || !logged_.insert(origin).second) return;
    }
    write_log_line("remote_request_blocked host_node_id=" + host_node_id_.toStdString() +
                   " to=" + origin.toStdString());
}

}  // namespace orvik::app
