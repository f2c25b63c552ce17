#pragma once
// The long-running mode: connect to one host, keep its session, answer command lines until EOF.

#include <functional>
#include <string_view>

#include "cli/line_output.hpp"
#include "commands/app.hpp"
#include "commands/dispatcher.hpp"
#include "common/runtime.hpp"

namespace orvik::cli {

// Prints {"id":"connect","ok":true,"result":<status>} once connected (exit 1 with the error
// on stderr otherwise), then {"event":"proxy-address","payload":{"url":"http://127.0.0.1:PORT/"}},
// opens that address in the default browser when `open_browser`, then answers command lines from
// stdin; at EOF disconnects every host. `after_answer` runs after each command's answer (see
// JsonLinesFrontend).
int run_session_mode(Runtime& runtime, commands::App& app, commands::Dispatcher& dispatcher, LineOutput& out,
                     std::string_view target, bool open_browser, std::function<void()> after_answer);

// SIGINT and SIGTERM disconnect every host and end the process with code 0.
void leave_on_signals(Runtime& runtime, session::ViewerController& controller);

// Disconnects every host, waits (within a deadline) for the closes to go out, and ends the process.
[[noreturn]] void leave(session::ViewerController& controller, int code);

}  // namespace orvik::cli
