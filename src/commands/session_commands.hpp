#pragma once
// Connecting, checking, listing and disconnecting hosts, and the remote window.

#include "commands/command_table.hpp"

namespace orvik::commands {

Status register_session_commands(Dispatcher& dispatcher, App& app);

}  // namespace orvik::commands
