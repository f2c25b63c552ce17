#pragma once
// Cancelling a download and showing a saved file.

#include "commands/dispatcher.hpp"

namespace orvik::commands {

Status register_download_commands(Dispatcher& dispatcher);

}  // namespace orvik::commands
