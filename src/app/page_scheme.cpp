/*
 * Serves the interface files built into the program to the web engine under their own URL scheme.
 * register_page_scheme declares the scheme; each request then passes checks on method, host and
 * initiator before its path is mapped to a resource and answered with a content type.
 */
#include "app/page_scheme.hpp"

#include <QFile>
#include <QFileInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "app/app_identity.hpp"

namespace orvik::app {

namespace {

// Goes by the last suffix in lower case, so app.min.JS is text/javascript; an unknown or absent
// suffix falls back to plain bytes.
QByteArray content_type(const QString& path) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == "html") return "text/html";
    if (suffix == "js" || suffix == "mjs") return "text/javascript";
    if (suffix == "css") return "text/css";
    if (suffix == "json") return "application/json";
    if (suffix == "svg") return "image/svg+xml";
    if (suffix == "png") return "image/png";
    if (suffix == "jpg" || suffix == "jpeg") return "image/jpeg";
    if (suffix == "gif") return "image/gif";
    if (suffix == "ico") return "image/x-icon";
    if (suffix == "webp") return "image/webp";
    if (suffix == "woff2") return "font/woff2";
    if (suffix == "woff") return "font/woff";
    if (suffix == "txt") return "text/plain";
    return "application/octet-stream";
}

}  // namespace

void register_page_scheme() {
    QWebEngineUrlScheme scheme(kPageScheme);
    // Host syntax gives the URLs a host part but no port, so the label alone tells one window's
    // origin from another's.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QString page_resource_path(const QString& url_path) {
    QString path = url_path.isEmpty() || url_path == "/" ? QStringLiteral("/index.html") : url_path;
    // Parent steps and backslashes are refused, not resolved: /a/../b gives an empty path, while
    // /a..b passes as a plain name.
    if (!path.startsWith('/') || path.contains("/../") || path.endsWith("/..") || path.contains('\\'))
        return {};
    return ":/ui" + path;
}

PageSchemeHandler::PageSchemeHandler(QSet<QString> hosts, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), hosts_(std::move(hosts)) {}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET" || !hosts_.contains(url.host())) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // Only the window itself may load its files: the host's page in the remote window's frame
    // (http://127.0.0.1:PORT) and the other window are refused. The first load of a window is
    // started by the application and has no initiator.
    const QUrl initiator = job->initiator();
    // The initiator is cut down to scheme and host before comparing, so a page at /index.html?x=1
    // matches its own origin.
    const QString own_origin = QString(kPageScheme) + "://" + url.host();
    if (!initiator.isEmpty() &&
        initiator.toString(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment |
                           QUrl::StripTrailingSlash) != own_origin) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const QString path = page_resource_path(url.path());
    // isFile also turns away folders, which exist as resource paths too.
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The job owns the file, since the engine reads from it after this function has returned; it
    // also goes with the job when opening fails.
    auto* file = new QFile(path, job);
    if (!file->open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::RequestFailed);
        return;
    }
    job->reply(content_type(path), file);
}

}  // namespace orvik::app
