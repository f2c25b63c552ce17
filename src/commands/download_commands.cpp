/*
 * Registers two sync commands that answer null or an error. Cancelling goes to the transfer queue
 * that app refers to, so that queue has to outlive the handler; showing a saved file uses nothing
 * but the path the page sent.
 */
#include "commands/download_commands.hpp"

#include "downloads/download_requests.hpp"
#include "downloads/open_download_folder.hpp"

namespace orvik::commands {

Status register_download_commands(Dispatcher& dispatcher, App& app) {
    const Command table[] = {
        {"cancel_viewer_download",
         {{"id", ArgType::String}},
         SyncHandler([&app](const CallContext&, const Args& args) -> Result<Json> {
             return null_or_error(downloads::cancel_download(app.downloads, args.string("id")));
         })},
        {"open_download_folder",
         {{"path", ArgType::String}},
         SyncHandler([](const CallContext&, const Args& args) -> Result<Json> {
             return null_or_error(downloads::open_download_folder(args.string("path")));
         })},
    };
    return dispatcher.add_all(table);
}

}  // namespace orvik::commands
