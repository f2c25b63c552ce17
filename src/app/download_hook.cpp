/*
 * Ties a web view's download request to the downloads module, which decides whether it may run and
 * where it is saved. A refused request is cancelled and nothing more happens; an accepted one gets
 * its destination and two handlers before it starts. The progress handler cancels it when disk
 * space runs low, and the finish handler gives the slot back and reports the outcome to the sink.
 * They share their state through shared pointers, which live as long as the connections.
 */
#include "app/download_hook.hpp"

#include <QDir>
#include <QObject>
#include <QWebEngineDownloadRequest>

#include <filesystem>
#include <memory>
#include <optional>

#include "downloads/download_requests.hpp"

namespace orvik::app {
namespace {

namespace fs = std::filesystem;

// Going through UTF-8 keeps the conversion independent of the locale's encoding.
fs::path to_path(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.constData()),
                                  static_cast<std::size_t>(utf8.size())));
}

QString to_qstring(const fs::path& path) {
    const std::u8string text = path.u8string();
    return QString::fromUtf8(reinterpret_cast<const char*>(text.data()), static_cast<qsizetype>(text.size()));
}

}  // namespace

void handle_remote_download(QWebEngineDownloadRequest& request,
                            const std::shared_ptr<downloads::ScriptSink>& sink,
                            downloads::TransferQueue& queue, const downloads::PageHost& host) {
    const std::string url = request.url().toString(QUrl::FullyEncoded).toStdString();
    const fs::path proposed = to_path(QDir(request.downloadDirectory()).filePath(request.downloadFileName()));
    // Qt gives a negative total when the size is unknown. Cast directly it would wrap to a huge
    // count, so 0 stands for unknown.
    const std::uint64_t declared =
        request.totalBytes() > 0 ? static_cast<std::uint64_t>(request.totalBytes()) : 0;

    downloads::RequestAnswer answer =
        downloads::on_download_requested(queue, sink, url, proposed, host, declared);
    if (!answer.accept) {
        request.cancel();  // fetched by the viewer itself, or refused
        return;
    }
    const std::optional<fs::path> reserved = answer.destination;
    // With no reserved destination the request keeps the directory and name Qt proposed.
    if (reserved) {
        request.setDownloadDirectory(to_qstring(reserved->parent_path()));
        request.setDownloadFileName(to_qstring(reserved->filename()));
    }
    // The slot stays taken until the download has finished; the floor is checked as it grows.
    auto slot = std::make_shared<std::shared_ptr<downloads::HostSlot>>(std::move(answer.slot));
    // Empty until the space check stops the download, then the reason that goes into the report.
    auto stopped = std::make_shared<std::string>();
    const fs::path destination = reserved.value_or(proposed);
    QObject::connect(&request, &QWebEngineDownloadRequest::receivedBytesChanged, &request,
                     [&request, host, destination, stopped] {
                         // Once the reason is set, later progress signals must not cancel again.
                         if (!stopped->empty() || request.isFinished()) return;
                         if (downloads::webview_room_left(destination, host)) return;
                         *stopped = downloads::stopped_at_floor_text(host.free_space_floor);
                         request.cancel();
                     });
    QObject::connect(
        &request, &QWebEngineDownloadRequest::isFinishedChanged, &request,
        [&request, sink, url, reserved, slot, stopped] {
            if (!request.isFinished()) return;
            slot->reset();
            const bool success = request.state() == QWebEngineDownloadRequest::DownloadCompleted;
            std::optional<fs::path> saved;
            // Read back from the request, since the reserved path is empty when no destination was
            // chosen.
            if (!request.downloadFileName().isEmpty()) {
                saved = to_path(QDir(request.downloadDirectory()).filePath(request.downloadFileName()));
            }
            downloads::on_download_finished(*sink, url, saved, success, reserved, *stopped);
        });
    // Comes last, because Qt takes a new directory or name only before the request is accepted.
    request.accept();
}

}  // namespace orvik::app
