#include "commands/diagnostics_commands.hpp"

#include "diagnostics/checks.hpp"
#include "diagnostics/report.hpp"

namespace orvik::commands {

namespace asio = boost::asio;

Status register_diagnostics_commands(Dispatcher& dispatcher, App& app) {
    const Command table[] = {
        {"run_viewer_diagnostics",
         {{"hostNodeId", ArgType::String}},
         AsyncHandler([&app](CallContext, Args args) -> asio::awaitable<Result<Json>> {
             co_return diagnostics::to_json(
                 co_await diagnostics::run_viewer_diagnostics(app.controller, args.string("hostNodeId")));
         })},
        {"get_viewer_diagnostics", {}, SyncHandler([&app](const CallContext&, const Args&) -> Result<Json> {
             return Json(diagnostics::diagnostics_report(app.controller));
         })},
        {"export_viewer_diagnostics",
         {},
         SyncHandler([&app](const CallContext&, const Args&) -> Result<Json> {
             auto path = diagnostics::export_diagnostics(app.controller);
             if (!path.ok()) return std::move(path).error();
             return Json(*path);
         })},
    };
    return dispatcher.add_all(table);
}

}  // namespace orvik::commands
