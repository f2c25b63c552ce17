#include "commands/command_table.hpp"

#include "commands/app_commands.hpp"
#include "commands/preference_commands.hpp"

namespace orvik::commands {

Status register_all_commands(Dispatcher& dispatcher, EventSink& events) {
    if (auto s = register_app_commands(dispatcher); !s) return s;
    if (auto s = register_preference_commands(dispatcher, events); !s) return s;
    return ok_status();
}

}  // namespace orvik::commands
