#pragma once
// What happens to a download started in the remote window (the main window has no hook).
// Called on the UI thread from QWebEngineProfile::downloadRequested of a host's profile.
// Accept the request to let the web view download it, or cancel it to take the transfer over;
// `shell` reaches the remote page (eval_script on "remote") from any thread.

#include "common/json.hpp"
#include "downloads/download_requests.hpp"

class QWebEngineDownloadRequest;

namespace orvik::session {
class Shell;
}

namespace orvik::app {

// `proxy_origins`: the proxies the viewer fetches from itself (the page's own host's); others are refused.
void handle_remote_download(QWebEngineDownloadRequest& request, session::Shell& shell,
                            const downloads::ProxyOrigins& proxy_origins);

// The downloads the remote page was told about, newest first, as its panel shows them: a reloaded
// page asks for them. UI thread.
Json remote_download_items();

}  // namespace orvik::app
