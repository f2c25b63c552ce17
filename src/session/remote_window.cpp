#include "session/remote_window.hpp"

#include <cstdio>

#include "common/text.hpp"
#include "log/event_log.hpp"

namespace orvik::session {

namespace asio = boost::asio;

std::string form_encode(const std::string& value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
            c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

std::string js_string_literal(const std::string& value) {
    std::string out = "\"";
    for (unsigned char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

std::string remote_page_address(const std::string& host_node_id, bool prompt_recent) {
    return "remote.html?hostNodeId=" + form_encode(host_node_id) +
           "&promptRecent=" + (prompt_recent ? "1" : "0");
}

asio::awaitable<Status> open_remote_window(const ViewerController& controller, Shell& shell,
                                           std::string host_node_id, bool prompt_recent) {
    // Both locks are released before any window request.
    auto status = controller.session_status(host_node_id);
    if (!status.ok()) co_return std::move(status).error();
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
    co_return co_await open_remote_window(controller, shell, std::move(*host), prompt_recent);
}

}  // namespace orvik::session
