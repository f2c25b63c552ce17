#pragma once
// One JSON request per input line, one JSON answer per line:
//   {"id":1,"cmd":"get_viewer_preferences","args":{}}  ->  {"id":1,"ok":true,"result":{...}}

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <istream>
#include <mutex>
#include <string_view>

#include "cli/line_output.hpp"
#include "commands/dispatcher.hpp"

namespace orvik::cli {

class JsonLinesFrontend {
public:
    // `after_answer` runs after each command's answer is written (the CLI ends there after quit_app).
    JsonLinesFrontend(commands::Dispatcher& dispatcher, LineOutput& out,
                      std::function<void()> after_answer = {})
        : dispatcher_(dispatcher), out_(out), after_answer_(std::move(after_answer)) {}

    // Answers every line until end of input, then waits for the async answers still due. Returns the
    // process exit code. A line that is not a request gets an error answer and reading goes on.
    int run(std::istream& in);

private:
    void handle_line(std::string_view line);
    void answer(const Json& id, const Result<Json>& result);

    commands::Dispatcher& dispatcher_;
    LineOutput& out_;
    std::function<void()> after_answer_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t pending_ = 0;
};

}  // namespace orvik::cli
