/*
 * Holds a remote host's page to its own origin. Navigations are let through, handed to the
 * desktop's browser or refused, depending on where they lead and whether the user started them.
 * New windows and permission requests are refused outright, and these decisions are logged under
 * the host's id, with addresses cut down by origin_text.
 */
#include "app/host_page.hpp"

#include <QDesktopServices>

#include "app/host_targets.hpp"
#include "log/event_log.hpp"

namespace orvik::app {
namespace {

// A navigation this soon after a click or key press in the view counts as the user's.
constexpr qint64 kUserGestureMs = 1'000;

const char* feature_name(QWebEnginePage::Feature feature) {
    switch (feature) {
        case QWebEnginePage::Notifications:
            return "notifications";
        case QWebEnginePage::Geolocation:
            return "geolocation";
        case QWebEnginePage::MediaAudioCapture:
            return "microphone";
        case QWebEnginePage::MediaVideoCapture:
            return "camera";
        case QWebEnginePage::MediaAudioVideoCapture:
            return "camera_microphone";
        case QWebEnginePage::MouseLock:
            return "mouse_lock";
        case QWebEnginePage::DesktopVideoCapture:
            return "desktop_video";
        case QWebEnginePage::DesktopAudioVideoCapture:
            return "desktop_audio_video";
    }
    return "other";
}

void log_host(const char* event, const QString& host, const QString& rest) {
    write_log_line(std::string(event) + " host_node_id=" + host.toStdString() + " " + rest.toStdString());
}

}  // namespace

// Leaves out the path, query, fragment and user info, so they stay out of the log. For other
// schemes only the scheme is kept: a data address becomes "data:", without its content.
QString origin_text(const QUrl& url) {
    if (url.scheme() == "http" || url.scheme() == "https")
        return url
            .adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
            .toString();
    return url.scheme() + ":";
}

HostPage::HostPage(QWebEngineProfile* profile, QString host_node_id, QUrl origin, QObject* parent)
    : QWebEnginePage(profile, parent), host_node_id_(std::move(host_node_id)), origin_(std::move(origin)) {
    connect(this, &QWebEnginePage::featurePermissionRequested, this, &HostPage::refuse_permission);
}

// port() is -1 when an address names none, so a spelled-out default port does not equal a missing
// one.
bool HostPage::same_origin(const QUrl& url) const {
    return url.scheme() == origin_.scheme() && url.host() == origin_.host() && url.port() == origin_.port();
}

bool HostPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
    if (same_origin(url)) return true;
    // The page's own frames may hold documents it makes itself.
    if (!is_main_frame && (url.scheme() == "about" || url.scheme() == "blob" || url.scheme() == "data"))
        return true;
    // A page's script can click a link too, so the type alone is not enough: input 999 ms ago
    // counts, 1000 ms ago does not. isValid comes first because elapsed means nothing on a timer
    // that was never started.
    const bool users_click =
        type == NavigationTypeLinkClicked && last_input_.isValid() && last_input_.elapsed() < kUserGestureMs;
    if (is_main_frame && users_click && (url.scheme() == "http" || url.scheme() == "https")) {
        // The desktop's browser would ask this machine with no page's marks on the request, which
        // any proxy's gate takes for the user's own typing.
        if (is_local_machine_host(url.host().toStdString())) {
            log_host("remote_link_refused", host_node_id_, "to=" + origin_text(url));
            return false;
        }
        log_host("remote_link_opened_outside", host_node_id_, "to=" + origin_text(url));
        QDesktopServices::openUrl(url);
        // The view stays on its page, as the link has gone to the browser.
        return false;
    }
    // Reached by other schemes, by navigations without recent input and by frames leaving the
    // origin.
    log_host("remote_navigation_refused", host_node_id_,
             QString("to=%1 main_frame=%2").arg(origin_text(url), is_main_frame ? "1" : "0"));
    return false;
}

QWebEnginePage* HostPage::createWindow(WebWindowType) {
    log_host("remote_window_open_refused", host_node_id_, "from=" + origin_text(origin_));
    // A null page tells Qt that no window is made for the request.
    return nullptr;
}

void HostPage::refuse_permission(const QUrl& origin, Feature feature) {
    log_host("remote_permission_refused", host_node_id_,
             QString("feature=%1 origin=%2").arg(feature_name(feature), origin_text(origin)));
    // The page's request stays open until it is answered, so the refusal has to be stated.
    setFeaturePermission(origin, feature, PermissionDeniedByUser);
}

}  // namespace orvik::app
