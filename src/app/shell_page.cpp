#include "app/shell_page.hpp"

#include "app/app_identity.hpp"

namespace orvik::app {

ShellPage::ShellPage(QWebEngineProfile* profile, QString origin_host, QObject* parent)
    : QWebEnginePage(profile, parent), origin_host_(std::move(origin_host)) {}

bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
    // The web channel is offered to whatever document the top frame holds, so nothing may replace
    // ours there. Our pages embed no other documents: hosts' pages are views of their own.
    if (is_main_frame) return url.scheme() == kPageScheme && url.host() == origin_host_;
    return url.scheme() == "about" && QWebEnginePage::acceptNavigationRequest(url, type, is_main_frame);
}

}  // namespace orvik::app
