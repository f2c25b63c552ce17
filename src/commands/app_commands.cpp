/*
 * Answers get_viewer_app_info with the product name and version constants; it takes no arguments
 * and touches no session state.
 */
#include "commands/app_commands.hpp"

namespace orvik::commands {

Json app_info() {
    Json info = Json::object();
    info["name"] = kProductName;
    info["version"] = kProductVersion;
    return info;
}

Status register_app_commands(Dispatcher& dispatcher) {
    return dispatcher.add(
        {"get_viewer_app_info", {}, SyncHandler([](const CallContext&, const Args&) -> Result<Json> {
             return app_info();
         })});
}

}  // namespace orvik::commands
