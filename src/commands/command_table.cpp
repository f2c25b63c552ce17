/*
 * Fills the dispatcher one command group at a time. The handlers keep references to app or its
 * members, so the caller's App has to stay in place while commands can run.
 */
#include "commands/command_table.hpp"

#include "commands/app_commands.hpp"
#include "commands/diagnostics_commands.hpp"
#include "commands/download_commands.hpp"
#include "commands/preference_commands.hpp"
#include "commands/session_commands.hpp"
#include "commands/window_commands.hpp"

namespace orvik::commands {

Status register_all_commands(Dispatcher& dispatcher, App& app) {
    // A failure returns at once and leaves the groups before it registered.
    if (auto s = register_app_commands(dispatcher); !s) return s;
    if (auto s = register_preference_commands(dispatcher, app.shell); !s) return s;
    if (auto s = register_session_commands(dispatcher, app); !s) return s;
    if (auto s = register_window_commands(dispatcher, app); !s) return s;
    if (auto s = register_diagnostics_commands(dispatcher, app); !s) return s;
    if (auto s = register_download_commands(dispatcher, app); !s) return s;
    return ok_status();
}

}  // namespace orvik::commands
