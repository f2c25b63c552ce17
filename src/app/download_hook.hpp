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

// `proxy_origins`: the proxies the viewer fetches from itself (the page's own host's); others are refused.
void handle_remote_download(QWebEngineDownloadRequest& request,
                            const std::shared_ptr<downloads::ScriptSink>& sink,
                            downloads::TransferQueue& queue, const downloads::ProxyOrigins& proxy_origins);

}  // namespace orvik::app
