#pragma once
// A connected host's page, the top-level document of a view of its own on the host's own profile.
// It stays on its proxy origin: other addresses never load in the window (a link the user clicks to
// an http(s) address elsewhere than this machine opens in the default browser), it opens no windows
// and is granted no permission; full screen is the window's business (fullScreenRequested).

#include <QElapsedTimer>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>

namespace orvik::app {

class HostPage : public QWebEnginePage {
public:
    // `origin`: the host's proxy origin, http://127.0.0.1:<port>.
    HostPage(QWebEngineProfile* profile, QString host_node_id, QUrl origin, QObject* parent);

    const QUrl& origin() const { return origin_; }
    // The user pressed a key or a mouse button in the view just now.
    void note_user_input() { last_input_.start(); }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    bool same_origin(const QUrl& url) const;
    void refuse_permission(const QUrl& origin, Feature feature);

    QString host_node_id_;
    QUrl origin_;
    QElapsedTimer last_input_;
};

// scheme://host:port of an address: what log lines name instead of the whole address, whose path
// and query may carry the host's tokens.
QString origin_text(const QUrl& url);

}  // namespace orvik::app
