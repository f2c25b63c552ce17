#pragma once
// Every page command of the application, registered in one place.

#include "commands/app.hpp"
#include "commands/dispatcher.hpp"

namespace orvik::commands {

// Fails only when a name is registered twice.
Status register_all_commands(Dispatcher& dispatcher, App& app);

}  // namespace orvik::commands
