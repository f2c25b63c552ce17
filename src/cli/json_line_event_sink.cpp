/*
 * Wraps an event name and its payload in one JSON object and writes it as a line.
 */
#include "cli/json_line_event_sink.hpp"

#include <string>

#include "log/event_log.hpp"

namespace orvik::cli {

Status JsonLineEventSink::emit(std::string_view event, const Json& payload) {
    Json line = Json::object();
    line["event"] = std::string(event);
    line["payload"] = payload;
    auto text = write_json(line);
    // Nothing reaches out_ here; the failure goes to stderr and to the caller.
    if (!text) {
        write_stderr_line("cannot write event " + std::string(event) + ": " + text.error().text());
        return std::move(text).error();
    }
    out_.write_line(*text);
    return ok_status();
}

}  // namespace orvik::cli
