#pragma once
// What the commands work on, handed over by the front end. Everything referenced must outlive
// the dispatcher.

#include "downloads/transfer_queue.hpp"
#include "session/connect_workflow.hpp"
#include "session/shell.hpp"
#include "session/viewer_controller.hpp"

namespace orvik::commands {

struct App {
    session::ViewerController& controller;
    session::Shell& shell;
    session::ConnectOptions connect_options;
    // The application's intercepted downloads: their registry and per-host queue.
    downloads::TransferQueue& downloads;
};

}  // namespace orvik::commands
