/*
 * Registers one async command that checks a host and two sync ones that return or export a report.
 * The checks start from the host's session status and get a probe they can call for a connection
 * test, while both reports are built from the controller's current status at the time of the call.
 */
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
             // Read before the checks are started, so they are given the session as it stood when
             // the command arrived.
             auto live = app.controller.session_status(host);
             // Built before the co_await, not inside it: GCC 12 destroys a capturing lambda that is
             // a temporary of a co_await expression twice.
             diagnostics::GatewayProbe probe = [&app, host] {
                 return session::probe_viewer_connection(app.controller, host);
             };
             auto diagnosis = diagnostics::run_viewer_diagnostics(std::move(live), host, std::move(probe));
             const auto checks = co_await std::move(diagnosis);
             co_return diagnostics::to_json(checks);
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
             // A failed export becomes the command's error; otherwise the page receives the path
             // of the exported report.
             if (!path.ok()) return std::move(path).error();
             return Json(*path);
         })},
    };
    return dispatcher.add_all(table);
}

}  // namespace orvik::commands
