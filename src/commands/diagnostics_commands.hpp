#pragma once
// Connection checks and the diagnostics report.

#include "commands/app.hpp"
#include "commands/dispatcher.hpp"

namespace orvik::commands {

Status register_diagnostics_commands(Dispatcher& dispatcher, App& app);

}  // namespace orvik::commands
