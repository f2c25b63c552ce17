#pragma once
// The pages' JSON bridge onto the dispatcher: arguments read from JSON text, results written back.

#include "app/page_bridge.hpp"
#include "commands/dispatcher.hpp"

namespace orvik::app {

// `dispatcher` must outlive every page that calls.
PageBridge::Invoke page_commands(commands::Dispatcher& dispatcher);

}  // namespace orvik::app
