/*
 * Registers the window commands, all synchronous. The first three act on the window named in the
 * call context, so a page cannot choose another window through its arguments; quitting concerns
 * the whole application.
 */
#include "commands/window_commands.hpp"

#include "session/remote_window.hpp"

namespace orvik::commands {

Status register_window_commands(Dispatcher& dispatcher, App& app) {
    const Command table[] = {
        {"minimize_window", {}, SyncHandler([&app](const CallContext& call, const Args&) -> Result<Json> {
             return null_or_error(app.shell.minimize_window(call.window_label));
         })},
        {"toggle_maximize_window",
         {},
         SyncHandler([&app](const CallContext& call, const Args&) -> Result<Json> {
             // The current state picks the direction, so failing to read it ends the command with
             // the window unchanged.
             auto maximized = app.shell.is_maximized(call.window_label);
             if (!maximized.ok()) return std::move(maximized).error();
             return null_or_error(*maximized ? app.shell.unmaximize_window(call.window_label)
                                             : app.shell.maximize_window(call.window_label));
         })},
        {"close_window", {}, SyncHandler([&app](const CallContext& call, const Args&) -> Result<Json> {
             // Hiding the remote window would leave live connections out of sight: let its page ask.
             if (call.window_label == session::kRemoteWindowLabel &&
                 !app.controller.session_statuses().empty()) {
                 // The window stays open here, and null only means the event was emitted. Any
                 // listed session leads to this branch, live or not.
                 return null_or_error(app.shell.emit("viewer-remote-close-requested", nullptr));
             }
             return null_or_error(app.shell.hide_window(call.window_label));
         })},
        {"quit_app", {}, SyncHandler([&app](const CallContext&, const Args&) -> Result<Json> {
             // Disconnecting comes first, so it is requested before the shell is told to exit.
             app.controller.disconnect_all();
             app.shell.exit_app(0);
             return Json(nullptr);
         })},
    };
    return dispatcher.add_all(table);
}

}  // namespace orvik::commands
