#include "session/invitation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>

#include "common/text.hpp"
#include "log/event_log.hpp"
#include "session/remote_window.hpp"

namespace orvik::session {

namespace asio = boost::asio;

namespace {

constexpr const char* kFormatMessage = "邀请链接格式无效，请从 Orvik 邀请页面重新打开。";
constexpr const char* kMissingMessage = "邀请链接缺少连接信息。";
constexpr const char* kBadCodeMessage = "邀请链接中的连接信息无效，请更新 Orvik Viewer 后重试。";
constexpr std::size_t kMaxCodeBytes = 4096;
constexpr std::size_t kMaxNameChars = 64;

// The first `limit` scalar values of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t limit) {
    std::size_t count = 0, pos = 0;
    while (pos < text.size() && count < limit) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        pos += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        ++count;
    }
    return std::string(text.substr(0, std::min(pos, text.size())));
}

std::optional<std::string> display_name(std::string_view raw) {
    const std::string_view trimmed = trim_unicode_whitespace(raw);
    if (trimmed.empty()) return std::nullopt;
    return first_chars(trimmed, kMaxNameChars);
}

asio::awaitable<void> invitation_task(ViewerController controller, Shell& shell, ConnectRequest request,
                                      ConnectOptions options) {
    auto result = co_await connect_command(controller, shell, std::move(request), std::move(options));
    if (!result.ok()) (void)shell.emit("viewer-deep-link-error", invitation_failure_message(result.error()));
}

}  // namespace

Result<Invitation> parse_invitation_link(std::string_view link) {
    auto url = boost::urls::parse_uri(link);
    if (!url || url->scheme() != "orvik-viewer" || url->encoded_host() != "connect")
        return Error(kFormatMessage);

    std::optional<std::string> code;
    std::optional<std::string> name;
    bool name_seen = false;
    for (const auto& param : url->params()) {
        if (param.key == "c" && !code) {
            code = param.value;
        } else if (param.key == "n" && (!name_seen || !name)) {
            name_seen = true;
            name = display_name(param.value);
        } else {
            return Error(kFormatMessage);
        }
    }
    if (!code) return Error(kMissingMessage);
    if (code->size() < 4 || code->size() > kMaxCodeBytes || !code->starts_with("OV1."))
        return Error(kBadCodeMessage);
    if (name && !utf8_length(*name)) name.reset();  // a name that is not text cannot be shown
    return Invitation{std::move(*code), std::move(name)};
}

std::string invitation_failure_message(const Error& error) {
    if (error.text().find("配对码") != std::string::npos)
        return "邀请链接格式无效，请向设备方重新索取邀请链接。";
    return "无法建立远程访问，请确认邀请尚未过期或被停止，并向设备方重新索取邀请链接。";
}

void show_main_window(Shell& shell) {
    (void)shell.unminimize_window(kMainWindowLabel);
    (void)shell.show_window(kMainWindowLabel);
    (void)shell.focus_window(kMainWindowLabel);
}

void handle_invitation_link(asio::any_io_executor runtime, ViewerController controller, Shell& shell,
                            std::string_view link, ConnectOptions options) {
    auto invitation = parse_invitation_link(link);
    if (!invitation.ok()) {
        (void)shell.emit("viewer-deep-link-error", invitation.error().message());
        return;
    }
    show_main_window(shell);
    (void)shell.emit("viewer-deep-link-start", nullptr);
    ConnectRequest request{.pairing_code = std::move(invitation->pairing_code),
                           .preferred_port = std::nullopt,
                           .auto_open = true,
                           .display_name = std::move(invitation->display_name)};
    asio::co_spawn(runtime,
                   invitation_task(std::move(controller), shell, std::move(request), std::move(options)),
                   asio::detached);
}

}  // namespace orvik::session
