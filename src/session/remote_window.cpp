/*
 * Puts a connected host's page into the application's single remote window. The host's status is
 * read first, and nothing is done to the window unless the host has a session with a proxy
 * address. After that the window is either created on the page or sent to it and raised. The
 * variant for the active host only looks up the id and hands over to the general one.
 */
#include "session/remote_window.hpp"

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "log/event_log.hpp"

namespace orvik::session {

namespace asio = boost::asio;

// The id is encoded because it sits inside a query string: "a+b" with the prompt on gives
// "remote.html?hostNodeId=a%2Bb&promptRecent=1".
std::string remote_page_address(const std::string& host_node_id, bool prompt_recent) {
    return "remote.html?hostNodeId=" + form_encode(host_node_id) +
           "&promptRecent=" + (prompt_recent ? "1" : "0");
}

asio::awaitable<Status> open_remote_window(const ViewerController& controller, Shell& shell,
                                           std::string host_node_id, bool prompt_recent) {
    // Both locks are released before any window request.
    auto status = controller.session_status(host_node_id);
    if (!status.ok()) co_return std::move(status).error();
    // Only the presence of the address matters here; the page is given the host id, not the URL.
    if (!status->proxyUrl) co_return Error("该主机没有可用的本地访问地址");

    const std::string page = remote_page_address(host_node_id, prompt_recent);
    if (!shell.window_exists(kRemoteWindowLabel)) {
        RemoteWindowRequest window;
        window.label = kRemoteWindowLabel;
        window.page = page;
        window.title = std::string(kProductName) + " - " + short_host_id(host_node_id);
        if (auto created = co_await shell.create_window(window); !created.ok()) {
            co_return created.error().context("创建远程访问窗口失败");
        }
        co_return ok_status();
    }
    // replace() leaves no history entry, so going back does not return to the previous host's
    // page. A failed navigation is logged, yet the window is still raised and the result is ok.
    if (auto navigated = shell.eval_script(kRemoteWindowLabel,
                                           "window.location.replace(" + js_string_literal(page) + ");");
        !navigated.ok()) {
        write_log_line("remote_window_navigate_failed host_node_id=" + host_node_id +
                       " error=" + navigated.error().text());
    }
    (void)shell.unminimize_window(kRemoteWindowLabel);
    (void)shell.show_window(kRemoteWindowLabel);
    (void)shell.focus_window(kRemoteWindowLabel);
    co_return ok_status();
}

asio::awaitable<Status> open_remote_window_for_active_host(const ViewerController& controller, Shell& shell,
                                                           bool prompt_recent) {
    auto host = controller.active_host();
    if (!host) co_return Error("尚未连接到任何主机");
    // The host may be disconnected between the two lookups; session_status then fails and its
    // error is returned.
    co_return co_await open_remote_window(controller, shell, std::move(*host), prompt_recent);
}

}  // namespace orvik::session
