/*
 * Registers one command that reads the preferences and four that change them. The changing ones
 * share a wrapper that runs the change, announces it to the pages and answers with the new
 * preferences, so each table entry supplies just its own change. Reading emits nothing.
 */
#include "commands/preference_commands.hpp"

#include <functional>
#include <utility>

#include "persistence/preferences.hpp"

namespace orvik::commands {
namespace {

using persistence::ViewerPreferences;

// Runs one change; on success tells every page to reload and returns the fresh preferences.
SyncHandler changing(EventSink& events, std::function<Result<ViewerPreferences>(const Args&)> change) {
    // The handler owns the change but only refers to events, so it depends on the sink staying
    // alive.
    return [&events, change = std::move(change)](const CallContext&, const Args& args) -> Result<Json> {
        auto prefs = change(args);
        // Returning here skips the event, so pages are not told to reload after a change that
        // failed.
        if (!prefs) return std::move(prefs).error();
        Json result = persistence::to_json(*prefs);
        (void)events.emit(kPreferencesChangedEvent, nullptr);
        return result;
    };
}

}  // namespace

Status register_preference_commands(Dispatcher& dispatcher, EventSink& events) {
    const Command table[] = {
        {"get_viewer_preferences", {}, SyncHandler([](const CallContext&, const Args&) -> Result<Json> {
             return persistence::to_json(persistence::viewer_preferences());
         })},
        {"save_viewer_preferences",
         {{"defaultPort", ArgType::U16, true},
          {"autoOpenRemote", ArgType::Bool, true},
          {"ipv4Only", ArgType::Bool, true}},
         changing(events,
                  [](const Args& args) {
                      // The values are matched by position, so their order has to follow the
                      // fields they initialise. A setting the page omitted arrives as nullopt:
                      // {"ipv4Only": true} passes nullopt, nullopt, true.
                      return persistence::save_viewer_preferences({args.optional_u16("defaultPort"),
                                                                   args.optional_bool("autoOpenRemote"),
                                                                   args.optional_bool("ipv4Only")});
                  })},
        {"clear_recent_connections",
         {},
         changing(events, [](const Args&) { return persistence::clear_recent_connections(); })},
        {"rename_recent_connection",
         {{"hostNodeId", ArgType::String}, {"displayName", ArgType::String}},
         changing(events,
                  [](const Args& args) {
                      // Both arguments are required, so a missing or null name is refused before
                      // this runs. An empty string does pass the argument check.
                      return persistence::rename_recent_connection(args.string("hostNodeId"),
                                                                   args.string("displayName"));
                  })},
        {"remove_recent_connection",
         {{"hostNodeId", ArgType::String}},
         changing(events,
                  [](const Args& args) {
                      return persistence::remove_recent_connection(args.string("hostNodeId"));
                  })},
    };
    return dispatcher.add_all(table);
}

}  // namespace orvik::commands
