#pragma once
// Where application events go: every window in the desktop shell, event lines in the CLI.

#include <string_view>

#include "common/json.hpp"

namespace orvik::commands {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Broadcast an event (kebab-case name) with its payload to every page.
    virtual void emit(std::string_view event, const Json& payload) = 0;
};

}  // namespace orvik::commands
