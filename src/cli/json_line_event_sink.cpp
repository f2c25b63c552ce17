#include "cli/json_line_event_sink.hpp"

#include <string>

#include "log/event_log.hpp"

namespace orvik::cli {

void JsonLineEventSink::emit(std::string_view event, const Json& payload) {
    Json line = Json::object();
    line["event"] = std::string(event);
    line["payload"] = payload;
    auto text = write_json(line);
    if (!text) {
        write_stderr_line("cannot write event " + std::string(event) + ": " + text.error().text());
        return;
    }
    out_.write_line(*text);
}

}  // namespace orvik::cli
