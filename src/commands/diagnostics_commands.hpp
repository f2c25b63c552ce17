#pragma once
// Connection checks and the diagnostics report.

#include "commands/command_table.hpp"

namespace orvik::commands {

Status register_diagnostics_commands(Dispatcher& dispatcher, App& app);

}  // namespace orvik::commands
