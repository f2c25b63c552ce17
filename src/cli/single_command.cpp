/*
 * Runs one named command to completion for the command line, turning the dispatcher's callback
 * into a blocking wait. Missing arguments become an empty JSON object, and a failure at any step,
 * from unreadable arguments to a result that cannot be written, ends in exit code 1.
 */
#include "cli/single_command.hpp"

#include <cstdio>
#include <future>
#include <string>

#include "cli/json_input_error.hpp"
#include "common/text.hpp"
#include "common/window_labels.hpp"

namespace orvik::cli {
namespace {

// Errors can carry a peer's words (close reasons): escaped like log lines.
void print_error(const std::string& text) {
    const std::string line = escape_control_bytes(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

int run_single_command(commands::Dispatcher& dispatcher, LineOutput& out, std::string_view name,
                       std::optional<std::string_view> args_json) {
    Json args = Json::object();
    if (args_json) {
        auto parsed = read_json(*args_json);
        if (!parsed) {
            print_error(json_input_error("invalid arguments", parsed.error()).text());
            return 1;
        }
        args = std::move(*parsed);
    }

    std::promise<Result<Json>> done;
    auto answer = done.get_future();
    dispatcher.dispatch(name, args, commands::CallContext{kMainWindowLabel},
                        [&done](Result<Json> result) { done.set_value(std::move(result)); });
    // Blocks until the reply has run. An async command replies from the runtime, so another thread
    // has to be running it. The callback refers to the promise in this frame.
    const Result<Json> result = answer.get();
    if (!result) {
        print_error(result.error().text());
        return 1;
    }
    auto text = write_json(*result);
    if (!text) {
        print_error(text.error().context("cannot write the result").text());
        return 1;
    }
    out.write_line(*text);
    return 0;
}

}  // namespace orvik::cli
