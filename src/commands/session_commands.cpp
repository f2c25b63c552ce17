/*
 * Maps the page's session commands onto the controller, the shell and the connect workflow. Status
 * queries and disconnects run synchronously on the caller's thread, while opening the remote
 * window, connecting and checking are coroutines that answer when the awaited work ends. Handlers
 * reach shared state through a reference to app, and statuses are converted to JSON in one place
 * for lists and one for single results.
 */
#include "commands/session_commands.hpp"

#include "session/remote_window.hpp"

namespace orvik::commands {

namespace asio = boost::asio;
using session::ViewerStatus;

namespace {

// Starts from an explicit array so that no sessions gives [] and not null.
Json statuses_json(const std::vector<ViewerStatus>& statuses) {
    Json list = Json::array();
    for (const auto& s : statuses) list.push_back(session::to_json(s));
    return list;
}

Result<Json> status_json(Result<ViewerStatus> status) {
    if (!status.ok()) return std::move(status).error();
    return session::to_json(*status);
}

}  // namespace

Status register_session_commands(Dispatcher& dispatcher, App& app) {
    // Shared by the commands that take just a host id, so they use the same key and type.
    const Param host{"hostNodeId", ArgType::String};
    const Command table[] = {
        {"get_viewer_status", {}, SyncHandler([&app](const CallContext&, const Args&) -> Result<Json> {
             return session::to_json(app.controller.current_status());
         })},
        {"get_viewer_sessions", {}, SyncHandler([&app](const CallContext&, const Args&) -> Result<Json> {
             return statuses_json(app.controller.session_statuses());
         })},
        {"disconnect_viewer_host",
         {host},
         SyncHandler([&app](const CallContext&, const Args& args) -> Result<Json> {
             app.controller.disconnect_host(args.string("hostNodeId"));
             // Read after the disconnect; the same list decides about the window and becomes the
             // answer, so the two agree.
             const auto remaining = app.controller.session_statuses();
             // The list can hold sessions that are not live, so its size is not enough: with two
             // entries left and neither live, the window is hidden.
             const bool any_live = std::any_of(remaining.begin(), remaining.end(), session::is_live);
             if (!any_live && app.shell.window_exists(session::kRemoteWindowLabel)) {
                 (void)app.shell.hide_window(session::kRemoteWindowLabel);
             }
             return statuses_json(remaining);
         })},
        {"disconnect_all_viewer_hosts",
         {},
         SyncHandler([&app](const CallContext& call, const Args&) -> Result<Json> {
             // The label comes from the front end, not from the page's arguments.
             // run_single_command calls with the main window's label, so this command is refused
             // there.
             if (call.window_label != session::kRemoteWindowLabel) {
                 return Error("只能从远程窗口断开全部连接");
             }
             app.controller.disconnect_all();
             // The disconnect has already been requested by now, so an error from here concerns
             // only hiding the window.
             if (auto hidden = app.shell.hide_window(call.window_label); !hidden.ok()) {
                 return std::move(hidden).error();
             }
             return Json(nullptr);
         })},
        {"open_remote_window_for_host",
         {host},
         AsyncHandler([&app](CallContext, Args args) -> asio::awaitable<Result<Json>> {
             co_return null_or_error(co_await session::open_remote_window(app.controller, app.shell,
                                                                          args.string("hostNodeId"), false));
         })},
        {"connect_viewer",
         {{"pairingCode", ArgType::String},
          {"preferredPort", ArgType::U16, true},
          {"autoOpenRemote", ArgType::Bool, true}},
         AsyncHandler([&app](CallContext, Args args) -> asio::awaitable<Result<Json>> {
             // An omitted preferredPort stays nullopt for the workflow to handle, but an omitted
             // or null autoOpenRemote becomes true. Only an explicit false turns automatic opening
             // off.
             session::ConnectRequest request{.pairing_code = args.string("pairingCode"),
                                             .preferred_port = args.optional_u16("preferredPort"),
                                             .auto_open = args.optional_bool("autoOpenRemote").value_or(true),
                                             .display_name = std::nullopt};
             co_return status_json(co_await session::connect_command(
                 app.controller, app.shell, std::move(request), app.connect_options));
         })},
        {"connect_recent_viewer",
         {host},
         AsyncHandler([&app](CallContext, Args args) -> asio::awaitable<Result<Json>> {
             // Needs no pairing code, only the host id, and uses the same connect options as
             // connect_viewer.
             co_return status_json(co_await session::connect_recent_command(
                 app.controller, app.shell, args.string("hostNodeId"), app.connect_options));
         })},
        {"check_viewer_connection",
         {host},
         AsyncHandler([&app](CallContext, Args args) -> asio::awaitable<Result<Json>> {
             // A failed check is answered as the command's error; a status is returned only on
             // success.
             co_return status_json(
                 co_await session::check_viewer_connection(app.controller, args.string("hostNodeId")));
         })},
    };
    return dispatcher.add_all(table);
}

}  // namespace orvik::commands
