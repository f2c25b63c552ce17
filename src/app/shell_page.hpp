#pragma once
// A window's page: its top frame stays on the window's own origin; it has no frames but blank ones.

#include <QString>
#include <QWebEnginePage>

namespace orvik::app {

class ShellPage : public QWebEnginePage {
public:
    // `origin_host`: the window label, the host part of orvik-ui://<label>/.
    ShellPage(QWebEngineProfile* profile, QString origin_host, QObject* parent);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;

private:
    QString origin_host_;
};

}  // namespace orvik::app
