#include "cli/session_mode.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>

#include "cli/connect_target.hpp"
#include "cli/json_lines_frontend.hpp"
#include "common/text.hpp"
#include "platform/open_url.hpp"
#include "session/disconnect_all.hpp"
#include "session/invitation.hpp"

namespace orvik::cli {

namespace asio = boost::asio;

namespace {

// Errors can carry a peer's words (close reasons): escaped like log lines.
void print_error(const std::string& text) {
    const std::string line = escape_control_bytes(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

Result<session::ConnectRequest> connect_request(std::string_view target) {
    if (is_invitation_link(target)) {
        auto invitation = session::parse_invitation_link(trim_unicode_whitespace(target));
        if (!invitation.ok()) return std::move(invitation).error();
        return session::ConnectRequest{.pairing_code = std::move(invitation->pairing_code),
                                       .preferred_port = std::nullopt,
                                       .auto_open = true,
                                       .display_name = std::move(invitation->display_name)};
    }
    // Trimmed and cut out of a longer text as the main page does, so the stored code is the same.
    return session::ConnectRequest{.pairing_code = extract_pairing_code(target),
                                   .preferred_port = std::nullopt,
                                   .auto_open = true,
                                   .display_name = {}};
}

}  // namespace

void leave(session::ViewerController& controller, int code) {
    // Several ways out can come at once: a signal also cuts the main thread's read of stdin short,
    // which looks like the end of input. The first one leaves; the others wait inside call_once
    // until it has, rather than exiting before its closes went out.
    static std::once_flag leaving;
    std::call_once(leaving, [&] {
        std::fflush(stdout);
        (void)session::disconnect_all_and_wait_here(controller);
        std::_Exit(code);
    });
    std::abort();  // not reached: the call above never returns
}

void leave_on_signals(Runtime& runtime, session::ViewerController& controller) {
    auto signals = std::make_shared<asio::signal_set>(runtime.context(), SIGINT, SIGTERM);
    signals->async_wait([signals, &controller](const boost::system::error_code& ec, int) {
        if (!ec) leave(controller, 0);
    });
}

int run_session_mode(Runtime& runtime, commands::App& app, commands::Dispatcher& dispatcher, LineOutput& out,
                     std::string_view target, bool open_browser, std::function<void()> after_answer) {
    leave_on_signals(runtime, app.controller);
    auto request = connect_request(target);
    if (!request.ok()) {
        print_error(request.error().text());
        return 1;
    }
    std::promise<Result<session::ViewerStatus>> done;
    auto connect = [&]() -> asio::awaitable<void> {
        done.set_value(co_await session::connect_command(app.controller, app.shell,
                                                         std::move(request).value(), app.connect_options));
    };
    asio::co_spawn(runtime.executor(), connect(), [&done](std::exception_ptr failure) {
        if (failure) done.set_value(Error("connect failed unexpectedly"));
    });
    auto connected = done.get_future().get();
    if (!connected.ok()) {
        // A link reports what the link handler shows; the whole error is in the event log.
        print_error(is_invitation_link(target) ? session::invitation_failure_message(connected.error())
                                               : connected.error().text());
        return 1;
    }
    Json line = Json::object();
    line["id"] = "connect";
    line["ok"] = true;
    line["result"] = session::to_json(*connected);
    out.write_line(write_json(line).value());
    if (connected->port) {
        Json payload = Json::object();
        payload["url"] = platform::local_proxy_url(*connected->port);
        Json event = Json::object();
        event["event"] = "proxy-address";
        event["payload"] = std::move(payload);
        out.write_line(write_json(event).value());
        // The session is useful without a browser: a failed start is only reported.
        if (open_browser) {
            if (auto opened = platform::open_local_proxy_in_browser(*connected->port); !opened.ok())
                print_error(opened.error().text());
        }
    }

    const int code = JsonLinesFrontend(dispatcher, out, std::move(after_answer)).run(std::cin);
    leave(app.controller, code);
}

}  // namespace orvik::cli
