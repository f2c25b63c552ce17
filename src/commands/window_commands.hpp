#pragma once
// Window buttons drawn by the pages: minimize, maximize, close; and quitting.

#include "commands/command_table.hpp"

namespace orvik::commands {

Status register_window_commands(Dispatcher& dispatcher, App& app);

}  // namespace orvik::commands
