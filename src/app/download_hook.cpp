#include "app/download_hook.hpp"

#include <QDir>
#include <QObject>
#include <QPointer>
#include <QWebEngineDownloadRequest>

#include <filesystem>
#include <memory>
#include <optional>

#include "app/download_ledger.hpp"
#include "downloads/download_requests.hpp"
#include "downloads/script_sink.hpp"
#include "session/remote_window.hpp"
#include "session/shell.hpp"

namespace orvik::app {
namespace {

namespace fs = std::filesystem;

DownloadLedger& ledger() {
    static DownloadLedger instance;  // UI thread only
    return instance;
}

fs::path to_path(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.constData()),
                                  static_cast<std::size_t>(utf8.size())));
}

QString to_qstring(const fs::path& path) {
    const std::u8string text = path.u8string();
    return QString::fromUtf8(reinterpret_cast<const char*>(text.data()), static_cast<qsizetype>(text.size()));
}

// Download workers report from their own threads and may outlive the windows. Their scripts are
// queued to the UI thread in order and dropped once the shell is gone; a worker never waits for
// the UI.
class QueuedShellSink final : public downloads::ScriptSink {
public:
    explicit QueuedShellSink(session::Shell& shell)
        : shell_(&shell), alive_(dynamic_cast<QObject*>(&shell)), relay_(new QObject) {}
    ~QueuedShellSink() override { relay_->deleteLater(); }

    Status eval_script(std::string_view label, const std::string& script) override {
        QMetaObject::invokeMethod(
            relay_,
            [shell = shell_, alive = alive_, label = std::string(label), script] {
                if (label == session::kRemoteWindowLabel) ledger().apply(script);
                if (alive) (void)shell->eval_script(label, script);
            },
            Qt::QueuedConnection);
        return ok_status();
    }

private:
    session::Shell* shell_;
    QPointer<QObject> alive_;  // checked on the UI thread only
    QObject* relay_;           // lives on the UI thread; deleted there
};

std::shared_ptr<downloads::ScriptSink> sink_for(session::Shell& shell) {
    // One sink per shell; the application has one.
    static session::Shell* owner = nullptr;
    static std::shared_ptr<downloads::ScriptSink> sink;
    if (owner != &shell || !sink) {
        owner = &shell;
        sink = std::make_shared<QueuedShellSink>(shell);
    }
    return sink;
}

}  // namespace

Json remote_download_items() {
    return ledger().items();
}

void handle_remote_download(QWebEngineDownloadRequest& request, session::Shell& shell,
                            const downloads::ProxyOrigins& proxy_origins) {
    auto sink = sink_for(shell);
    const std::string url = request.url().toString(QUrl::FullyEncoded).toStdString();
    const fs::path proposed = to_path(QDir(request.downloadDirectory()).filePath(request.downloadFileName()));

    const downloads::RequestAnswer answer =
        downloads::on_download_requested(sink, url, proposed, proxy_origins);
    if (!answer.accept) {
        request.cancel();  // fetched by the viewer itself
        return;
    }
    const std::optional<fs::path> reserved = answer.destination;
    if (reserved) {
        request.setDownloadDirectory(to_qstring(reserved->parent_path()));
        request.setDownloadFileName(to_qstring(reserved->filename()));
    }
    QObject::connect(
        &request, &QWebEngineDownloadRequest::isFinishedChanged, &request, [&request, sink, url, reserved] {
            if (!request.isFinished()) return;
            const bool success = request.state() == QWebEngineDownloadRequest::DownloadCompleted;
            std::optional<fs::path> saved;
            if (!request.downloadFileName().isEmpty()) {
                saved = to_path(QDir(request.downloadDirectory()).filePath(request.downloadFileName()));
            }
            downloads::on_download_finished(*sink, url, saved, success, reserved);
        });
    request.accept();
}

}  // namespace orvik::app
