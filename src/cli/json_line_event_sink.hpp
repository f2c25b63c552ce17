#pragma once
// Events as lines of their own: {"event":"viewer-preferences-changed","payload":null}.

#include "cli/line_output.hpp"
#include "commands/event_sink.hpp"

namespace orvik::cli {

class JsonLineEventSink : public commands::EventSink {
public:
    explicit JsonLineEventSink(LineOutput& out) : out_(out) {}
    void emit(std::string_view event, const Json& payload) override;

private:
    LineOutput& out_;
};

}  // namespace orvik::cli
