#pragma once
// Every page command of the application, registered in one place.

#include "commands/dispatcher.hpp"
#include "session/connect_workflow.hpp"
#include "session/shell.hpp"
#include "session/viewer_controller.hpp"

namespace orvik::commands {

// What the commands work on. Everything referenced must outlive the dispatcher.
struct App {
    session::ViewerController& controller;
    session::Shell& shell;
    session::ConnectOptions connect_options;
};

// Fails only when a name is registered twice.
Status register_all_commands(Dispatcher& dispatcher, App& app);

}  // namespace orvik::commands
