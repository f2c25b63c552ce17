#pragma once
// The page commands on preferences and recent connections.

#include "commands/dispatcher.hpp"
#include "session/shell.hpp"

namespace orvik::commands {

using session::EventSink;

inline constexpr const char* kPreferencesChangedEvent = "viewer-preferences-changed";

// get_viewer_preferences, save_viewer_preferences, clear_recent_connections, rename_recent_connection and
// remove_recent_connection. Each successful change emits kPreferencesChangedEvent with a null payload
// through `events`, which must outlive the dispatcher.
Status register_preference_commands(Dispatcher& dispatcher, EventSink& events);

}  // namespace orvik::commands
