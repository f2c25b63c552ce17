#pragma once
// Window buttons drawn by the pages: minimize, maximize, close; and quitting.

#include "commands/app.hpp"
#include "commands/dispatcher.hpp"

namespace orvik::commands {

Status register_window_commands(Dispatcher& dispatcher, App& app);

}  // namespace orvik::commands
