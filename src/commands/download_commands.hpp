#pragma once
// Cancelling a download and showing a saved file.

#include "commands/app.hpp"
#include "commands/dispatcher.hpp"

namespace orvik::commands {

Status register_download_commands(Dispatcher& dispatcher, App& app);

}  // namespace orvik::commands
