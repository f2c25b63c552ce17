#pragma once
// Events as lines of their own: {"event":"viewer-preferences-changed","payload":null}.

#include "cli/line_output.hpp"
#include "session/shell.hpp"

namespace orvik::cli {

class JsonLineEventSink : public session::EventSink {
public:
    explicit JsonLineEventSink(LineOutput& out) : out_(out) {}
    Status emit(std::string_view event, const Json& payload) override;

private:
    LineOutput& out_;
};

}  // namespace orvik::cli
