#pragma once
// A window's page: its top frame stays on the window's own origin; frames go where they like.

#include <functional>

#include <QString>
#include <QWebEnginePage>

namespace orvik::app {

class ShellPage : public QWebEnginePage {
public:
    // `origin_host`: the window label, the host part of orvik-ui://<label>/.
    ShellPage(QWebEngineProfile* profile, QString origin_host, QObject* parent);

    // Called when the top frame is about to load a new document of ours (a reload).
    void on_new_document(std::function<void()> hook) { new_document_ = std::move(hook); }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;

private:
    QString origin_host_;
    std::function<void()> new_document_;
};

}  // namespace orvik::app
