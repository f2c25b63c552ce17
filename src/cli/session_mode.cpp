#include "cli/session_mode.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>

#include "cli/json_lines_frontend.hpp"
#include "common/text.hpp"
#include "session/invitation.hpp"

namespace orvik::cli {

namespace asio = boost::asio;

namespace {

// Long enough for the endpoints to send CONNECTION_CLOSE even on a loaded machine (200 ms was
// seen to fall short under the sanitizers), short enough not to be noticed.
constexpr std::chrono::milliseconds kCloseGrace{1'000};

Result<session::ConnectRequest> connect_request(std::string_view target) {
    if (target.starts_with("orvik-viewer:")) {
        auto invitation = session::parse_invitation_link(target);
        if (!invitation.ok()) return std::move(invitation).error();
        return session::ConnectRequest{.pairing_code = std::move(invitation->pairing_code),
                                       .preferred_port = std::nullopt,
                                       .auto_open = true,
                                       .display_name = std::move(invitation->display_name)};
    }
    return session::ConnectRequest{.pairing_code = std::string(target),
                                   .preferred_port = std::nullopt,
                                   .auto_open = true,
                                   .display_name = {}};
}

}  // namespace

bool is_connect_target(std::string_view argument) {
    return argument.starts_with("orvik-viewer:") || trim_unicode_whitespace(argument).starts_with("OV1.");
}

void leave(session::ViewerController& controller, int code) {
    controller.disconnect_all();
    std::fflush(stdout);
    std::this_thread::sleep_for(kCloseGrace);
    std::_Exit(code);
}

void leave_on_signals(Runtime& runtime, session::ViewerController& controller) {
    auto signals = std::make_shared<asio::signal_set>(runtime.context(), SIGINT, SIGTERM);
    signals->async_wait([signals, &controller](const boost::system::error_code& ec, int) {
        if (!ec) leave(controller, 0);
    });
}

int run_session_mode(Runtime& runtime, commands::App& app, commands::Dispatcher& dispatcher, LineOutput& out,
                     std::string_view target) {
    leave_on_signals(runtime, app.controller);
    auto request = connect_request(target);
    if (!request.ok()) {
        std::fprintf(stderr, "%s\n", request.error().text().c_str());
        return 1;
    }
    std::promise<Result<tunnel::ViewerStatus>> done;
    auto connect = [&]() -> asio::awaitable<void> {
        done.set_value(co_await session::connect_command(app.controller, app.shell,
                                                         std::move(request).value(), app.connect_options));
    };
    asio::co_spawn(runtime.executor(), connect(), [&done](std::exception_ptr failure) {
        if (failure) done.set_value(Error("connect failed unexpectedly"));
    });
    auto connected = done.get_future().get();
    if (!connected.ok()) {
        std::fprintf(stderr, "%s\n", connected.error().text().c_str());
        return 1;
    }
    Json line = Json::object();
    line["id"] = "connect";
    line["ok"] = true;
    line["result"] = tunnel::to_json(*connected);
    out.write_line(write_json(line).value());

    const int code = JsonLinesFrontend(dispatcher, out).run(std::cin);
    leave(app.controller, code);
}

}  // namespace orvik::cli
