// orvik-viewer-cli: the page commands without a window.
//   orvik-viewer-cli                    JSON requests on stdin, one per line
//   orvik-viewer-cli CMD [JSON-ARGS]    one command

#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "cli/json_line_event_sink.hpp"
#include "cli/json_lines_frontend.hpp"
#include "cli/line_output.hpp"
#include "cli/single_command.hpp"
#include "commands/command_table.hpp"
#include "common/runtime.hpp"

namespace {

constexpr const char* kUsage =
    "usage: orvik-viewer-cli                  read {\"id\":..,\"cmd\":..,\"args\":{..}} lines on stdin\n"
    "       orvik-viewer-cli CMD [JSON-ARGS]  run one command\n";

}  // namespace

int main(int argc, char** argv) {
    // A closed stdout must not kill us halfway through a config write.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc > 3) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    // Declared so that the runtime stops before anything its tasks write to goes away.
    orvik::cli::LineOutput out(stdout);
    orvik::cli::JsonLineEventSink events(out);
    orvik::Runtime runtime(2);
    orvik::commands::Dispatcher dispatcher(runtime.executor());
    if (auto registered = orvik::commands::register_all_commands(dispatcher, events); !registered) {
        std::fprintf(stderr, "%s\n", registered.error().text().c_str());
        return 1;
    }

    if (argc == 1) return orvik::cli::JsonLinesFrontend(dispatcher, out).run(std::cin);
    const std::optional<std::string_view> args =
        argc == 3 ? std::optional<std::string_view>(argv[2]) : std::nullopt;
    return orvik::cli::run_single_command(dispatcher, out, argv[1], args);
}
