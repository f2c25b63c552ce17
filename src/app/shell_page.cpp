#include "app/shell_page.hpp"

#include <QWebEngineSettings>

#include "app/app_identity.hpp"
#include "session/remote_window.hpp"

namespace orvik::app {

ShellPage::ShellPage(QWebEngineProfile* profile, QString origin_host, QObject* parent)
    : QWebEnginePage(profile, parent), origin_host_(std::move(origin_host)) {
    // 粘贴 reads the clipboard, which the engine refuses unless the page is allowed both. Only the
    // main page: the remote window's frames hold the hosts' pages.
    if (origin_host_ == QLatin1String(session::kMainWindowLabel)) {
        settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
        settings()->setAttribute(QWebEngineSettings::JavascriptCanPaste, true);
    }
}

bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
    // The web channel is offered to whatever document the top frame holds, so the host's page
    // (or anything it links to) must never replace ours there.
    if (is_main_frame) {
        const bool ours = url.scheme() == kPageScheme && url.host() == origin_host_;
        if (ours && new_document_) new_document_();
        return ours;
    }
    return QWebEnginePage::acceptNavigationRequest(url, type, is_main_frame);
}

}  // namespace orvik::app
