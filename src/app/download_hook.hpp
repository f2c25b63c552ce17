#pragma once
// What happens to a download started in the remote window (the main window has no hook).
// Called on the UI thread from QWebEngineProfile::downloadRequested for the remote window's page.
// Accept the request to let the web view download it, or cancel it to take the transfer over;
// `shell` reaches the remote page (eval_script on "remote") from any thread.

#include "downloads/download_requests.hpp"

class QWebEngineDownloadRequest;

namespace orvik::session {
class Shell;
}

namespace orvik::app {

// `proxy_origins`: the connected hosts' proxies, the only servers the viewer fetches from itself.
void handle_remote_download(QWebEngineDownloadRequest& request, session::Shell& shell,
                            const downloads::ProxyOrigins& proxy_origins);

}  // namespace orvik::app
