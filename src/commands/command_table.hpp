#pragma once
// Every page command of the application, registered in one place.

#include "commands/dispatcher.hpp"
#include "commands/event_sink.hpp"

namespace orvik::commands {

// `events` must outlive the dispatcher. Fails only when a name is registered twice.
Status register_all_commands(Dispatcher& dispatcher, EventSink& events);

}  // namespace orvik::commands
