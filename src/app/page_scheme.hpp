#pragma once
// The embedded pages, served under orvik-ui://<label>/ so that each window is its own origin.
// Files only: commands travel over the web channel, never through this scheme.

#include <QSet>
#include <QString>
#include <QWebEngineUrlSchemeHandler>

namespace orvik::app {

// Must run before the QApplication is constructed.
void register_page_scheme();

class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    // `hosts`: the window labels that may be served.
    PageSchemeHandler(QSet<QString> hosts, QObject* parent);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    QSet<QString> hosts_;
};

// The resource path of an embedded page file, or empty when the URL names none.
QString page_resource_path(const QString& url_path);

}  // namespace orvik::app
