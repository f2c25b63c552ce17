#pragma once
// Connecting, checking, listing and disconnecting hosts, and the remote window.

#include "commands/app.hpp"
#include "commands/dispatcher.hpp"

namespace orvik::commands {

Status register_session_commands(Dispatcher& dispatcher, App& app);

}  // namespace orvik::commands
