#include "commands/diagnostics_commands.hpp"

#include "diagnostics/checks.hpp"
#include "diagnostics/report.hpp"
#include "session/connect_workflow.hpp"

namespace orvik::commands {

namespace asio = boost::asio;

Status register_diagnostics_commands(Dispatcher& dispatcher, App& app) {
    const Command table[] = {
        {"run_viewer_diagnostics",
         {{"hostNodeId", ArgType::String}},
         AsyncHandler([&app](CallContext, Args args) -> asio::awaitable<Result<Json>> {
             std::string host = args.string("hostNodeId");
             std::optional<tunnel::ViewerStatus> live;
             if (auto snapshot = app.controller.session_status(host); snapshot.ok())
                 live = std::move(*snapshot);
             co_return diagnostics::to_json(co_await diagnostics::run_viewer_diagnostics(
                 std::move(live), host,
                 [&app, host] { return session::probe_viewer_connection(app.controller, host); }));
         })},
        {"get_viewer_diagnostics", {}, SyncHandler([&app](const CallContext&, const Args&) -> Result<Json> {
             return Json(
                 diagnostics::diagnostics_report(session::kProductVersion, app.controller.current_status()));
         })},
        {"export_viewer_diagnostics",
         {},
         SyncHandler([&app](const CallContext&, const Args&) -> Result<Json> {
             auto path =
                 diagnostics::export_diagnostics(session::kProductVersion, app.controller.current_status());
             if (!path.ok()) return std::move(path).error();
             return Json(*path);
         })},
    };
    return dispatcher.add_all(table);
}

}  // namespace orvik::commands
