#pragma once
// One command from the command line: events as JSON lines, then the result JSON; or the error text on
// stderr.

#include <optional>
#include <string_view>

#include "cli/line_output.hpp"
#include "commands/dispatcher.hpp"

namespace orvik::cli {

// Returns the process exit code: 0 with the result on `out`, 1 with the error on stderr.
int run_single_command(commands::Dispatcher& dispatcher, LineOutput& out, std::string_view name,
                       std::optional<std::string_view> args_json);

}  // namespace orvik::cli
