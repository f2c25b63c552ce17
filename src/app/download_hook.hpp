#pragma once
// What happens to a download started in the remote window (the main window has no hook).
// Called on the UI thread from QWebEngineProfile::downloadRequested of a host's profile.
// Accept the request to let the web view download it, or cancel it to take the transfer over;
// `sink` carries the reports to the remote page, `queue` runs the viewer's own transfers.

#include <memory>

#include "downloads/download_requests.hpp"
#include "downloads/script_sink.hpp"
#include "downloads/transfer_queue.hpp"

class QWebEngineDownloadRequest;

namespace orvik::app {

// `host`: the page's own host, whose proxy alone the viewer fetches from and under whose bounds the
// download counts; beyond them it is refused.
void handle_remote_download(QWebEngineDownloadRequest& request,
                            const std::shared_ptr<downloads::ScriptSink>& sink,
                            downloads::TransferQueue& queue, const downloads::PageHost& host);

}  // namespace orvik::app
