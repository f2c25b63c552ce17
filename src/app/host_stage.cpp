#include "app/host_stage.hpp"

#include <algorithm>

#include <QApplication>
#include <QBuffer>
#include <QEvent>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineView>

#include "app/app_window.hpp"
#include "app/host_page.hpp"
#include "app/host_profiles.hpp"
#include "app/shell_page.hpp"
#include "common/json.hpp"
#include "log/event_log.hpp"

namespace orvik::app {
namespace {

constexpr int kFullScreenNoticeMs = 4'000;
constexpr const char* kFullScreenNotice = "按 Esc 退出全屏";

bool same_origin(const QUrl& a, const QUrl& b) {
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

QString json_text(const Json& value) {
    auto text = write_json(value);
    return text ? QString::fromStdString(*text) : QStringLiteral("null");
}

}  // namespace

HostStage::HostStage(AppWindow* window, HostProfiles* profiles, LiveProxies live, DownloadItems downloads)
    : QObject(window),
      window_(window),
      profiles_(profiles),
      live_(std::move(live)),
      downloads_(std::move(downloads)) {
    // The host's view shows through wherever the page draws nothing.
    window_->page()->setBackgroundColor(Qt::transparent);
    window_->set_arranger([this] { arrange(); });
    full_screen_notice_ = new QLabel(QString::fromUtf8(kFullScreenNotice), window_);
    full_screen_notice_->setObjectName("full-screen-notice");
    full_screen_notice_->setAttribute(Qt::WA_TransparentForMouseEvents);
    full_screen_notice_->setAlignment(Qt::AlignCenter);
    full_screen_notice_->setStyleSheet(
        "QLabel { background: rgba(32, 33, 36, 0.92); color: #ffffff; border: 1px solid rgba(255, 255, 255, "
        "0.3);"
        " border-radius: 8px; padding: 12px 22px; font-size: 15px; }");
    full_screen_notice_->hide();
    notice_timer_ = new QTimer(this);
    notice_timer_->setSingleShot(true);
    notice_timer_->setInterval(kFullScreenNoticeMs);
    connect(notice_timer_, &QTimer::timeout, full_screen_notice_, &QWidget::hide);
    // A click or key press in a host's view is what lets its next link open outside; Escape in full
    // screen is ours before the page sees it.
    qApp->installEventFilter(this);
}

HostStage::~HostStage() {
    qApp->removeEventFilter(this);
    // Views before their profiles, which outlive the window.
    for (auto& [host, v] : views_) delete v.view;
    views_.clear();
}

bool HostStage::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if (!full_screen_host_.isEmpty() && (type == QEvent::KeyPress || type == QEvent::ShortcutOverride) &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget != nullptr && widget->window() == window_) {
            if (type == QEvent::KeyPress) {
                if (auto it = views_.find(full_screen_host_); it != views_.end())
                    it->second.page->triggerAction(QWebEnginePage::ExitFullScreen);
            }
            event->accept();
            return true;
        }
    }
    if (type == QEvent::MouseButtonPress || type == QEvent::KeyPress || type == QEvent::TouchBegin) {
        if (auto* widget = qobject_cast<QWidget*>(watched)) {
            for (auto& [host, v] : views_) {
                if (v.view == widget || v.view->isAncestorOf(widget)) v.page->note_user_input();
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

bool HostStage::handle(const QString& command, const QString& args, PageBridge::Answer& answer) {
    if (command != "show_remote_host" && command != "set_remote_chrome" && command != "get_viewer_downloads")
        return false;
    auto parsed = read_json(args.toStdString());
    if (!parsed || !parsed->is_object()) {
        answer(false, "invalid args for command `" + command + "`");
        return true;
    }
    const Json& a = *parsed;
    if (command == "get_viewer_downloads") {
        answer(true, json_text(downloads_()));
        return true;
    }
    if (command == "set_remote_chrome") {
        const auto cover = a.find("cover");
        const auto bar = a.find("titleBar");
        if (cover == a.end() || !cover->is_boolean() || bar == a.end() || !bar->is_number()) {
            answer(false, "invalid args for command `set_remote_chrome`");
            return true;
        }
        // Taken before the chrome grows over the host's view: the page shows it under its dialog.
        const bool covering = cover->get<bool>();
        const Json picture = covering && !cover_ ? host_picture() : Json(nullptr);
        cover_ = covering;
        title_bar_ = std::max(0, static_cast<int>(bar->get<double>()));
        arrange();
        answer(true, json_text(picture));
        return true;
    }
    const auto host = a.find("hostNodeId");
    const auto url = a.find("url");
    if (host == a.end() || !host->is_string() || (url != a.end() && !url->is_string() && !url->is_null())) {
        answer(false, "invalid args for command `show_remote_host`");
        return true;
    }
    const QString error = show_host(
        QString::fromStdString(host->get<std::string>()),
        url != a.end() && url->is_string() ? QString::fromStdString(url->get<std::string>()) : QString());
    if (error.isEmpty()) {
        answer(true, "null");
    } else {
        answer(false, error);
    }
    return true;
}

std::map<QString, QUrl> HostStage::drop_stale_views() {
    auto live = live_();
    // Views of hosts that went away, or came back on another port, go with them at once: their
    // pages must not go on running against a port another host may get. Profiles stay.
    for (auto it = views_.begin(); it != views_.end();) {
        const auto next = std::next(it);
        const auto proxy = live.find(it->first);
        if (proxy == live.end() || !same_origin(it->second.loaded, proxy->second)) {
            write_log_line("remote_view_dropped host_node_id=" + it->first.toStdString());
            drop_view(it->first);
        }
        it = next;
    }
    return live;
}

void HostStage::sync_views() {
    drop_stale_views();
    if (!current_.isEmpty() && !views_.contains(current_)) {
        current_.clear();
        arrange();
    }
}

QString HostStage::show_host(const QString& host, const QString& address) {
    const auto live = drop_stale_views();
    QString error;
    current_.clear();
    if (!host.isEmpty()) {
        const auto proxy = live.find(host);
        const QUrl url(address, QUrl::StrictMode);
        if (proxy == live.end()) {
            error = QStringLiteral("该主机当前没有活动连接");
        } else if (!url.isValid() || !same_origin(url, proxy->second)) {
            // Only the host's own proxy address loads in its view.
            error = QStringLiteral("该主机没有可用的本地访问地址");
        } else {
            // A view on another port than the live one went in drop_stale_views.
            auto it = views_.find(host);
            if (it == views_.end()) {
                HostView v;
                v.view = new QWebEngineView(window_);
                v.page = new HostPage(
                    profiles_->profile_for(host), host,
                    url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment), v.view);
                v.view->setPage(v.page);
                connect(v.page, &QWebEnginePage::fullScreenRequested, this,
                        [this, host](QWebEngineFullScreenRequest request) {
                            on_full_screen(host, std::move(request));
                        });
                it = views_.emplace(host, v).first;
            }
            if (it->second.loaded != url) {
                it->second.loaded = url;
                it->second.view->load(url);  // a top-level navigation the browser starts itself
            }
            current_ = host;
        }
    }
    for (auto& [h, v] : views_) v.view->setVisible(h == current_);
    arrange();
    return error;
}

void HostStage::drop_view(const QString& host) {
    auto it = views_.find(host);
    if (it == views_.end()) return;
    if (full_screen_host_ == host) leave_full_screen();
    it->second.view->hide();
    it->second.view->deleteLater();
    views_.erase(it);
}

void HostStage::on_full_screen(const QString& host, QWebEngineFullScreenRequest request) {
    if (request.toggleOn()) {
        if (host != current_ || !full_screen_host_.isEmpty()) {
            request.reject();
            return;
        }
        request.accept();
        full_screen_host_ = host;
        before_full_screen_ = window_->windowState();
        normal_geometry_ = window_->geometry();
        window_->view()->hide();
        window_->showFullScreen();
        // Without a window manager the state alone moves nothing.
        if (QScreen* screen = window_->screen()) window_->setGeometry(screen->geometry());
        if (auto it = views_.find(host); it != views_.end()) it->second.view->setFocus();
        full_screen_notice_->adjustSize();
        full_screen_notice_->show();
        arrange();
        write_log_line("remote_full_screen host_node_id=" + host.toStdString());
        notice_timer_->start();
        return;
    }
    request.accept();
    if (host == full_screen_host_) leave_full_screen();
}

void HostStage::leave_full_screen() {
    if (full_screen_host_.isEmpty()) return;
    full_screen_host_.clear();
    full_screen_notice_->hide();
    if (before_full_screen_ & Qt::WindowMaximized) {
        window_->showMaximized();
    } else {
        window_->showNormal();
        // Without a window manager nobody else gives the window its size back.
        window_->setGeometry(normal_geometry_);
    }
    window_->view()->show();
    arrange();
}

Json HostStage::host_picture() const {
    const auto it = views_.find(current_);
    if (it == views_.end() || !it->second.view->isVisible()) return nullptr;
    const QImage image = it->second.view->grab().toImage();
    if (image.isNull()) return nullptr;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "JPEG", 82)) return nullptr;
    return Json{{"hostPicture", "data:image/jpeg;base64," + bytes.toBase64().toStdString()},
                {"top", it->second.view->geometry().top()}};
}

void HostStage::arrange() {
    const QRect area = window_->rect();
    QWebEngineView* chrome = window_->view();
    if (!full_screen_host_.isEmpty()) {
        if (auto it = views_.find(full_screen_host_); it != views_.end()) {
            it->second.view->setGeometry(area);
            it->second.view->raise();
        }
        // Near the top, where a page would draw a bar of its own, and above the host's view.
        const QSize notice = full_screen_notice_->sizeHint();
        full_screen_notice_->setGeometry((area.width() - notice.width()) / 2, 24, notice.width(),
                                         notice.height());
        full_screen_notice_->raise();
        return;
    }
    const int bar = std::min(title_bar_, area.height());
    for (auto& [h, v] : views_) v.view->setGeometry(area.adjusted(0, bar, 0, 0));
    // The chrome view takes the title bar (its toasts show inside it), or the whole window for a
    // question or the panel. It is resized rather than masked: changing a mask over a host's view,
    // under load, left the window's picture frozen on its old frame for good.
    const bool whole = current_.isEmpty() || cover_ || bar <= 0;
    const QRect share = whole ? area : QRect(0, 0, area.width(), bar);
    if (chrome->geometry() != share) chrome->setGeometry(share);
    chrome->raise();
}

}  // namespace orvik::app
