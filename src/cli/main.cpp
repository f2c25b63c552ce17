// orvik-viewer-cli: the viewer without a window.
//   orvik-viewer-cli                      JSON requests on stdin, one per line
//   orvik-viewer-cli CMD [JSON-ARGS]      one command
//   orvik-viewer-cli OV1...|orvik-viewer://connect?c=...
//                                         connect, keep the session and answer JSON requests on stdin
//   orvik-viewer-cli -                    the same with the code or link on the first line of stdin,
//                                         which keeps the credential out of the process list
//   --no-browser before the target: do not open the proxy address in the default browser

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/connect_target.hpp"
#include "cli/headless_shell.hpp"
#include "cli/json_lines_frontend.hpp"
#include "cli/line_output.hpp"
#include "cli/session_mode.hpp"
#include "cli/single_command.hpp"
#include "commands/command_table.hpp"
#include "commands/front_end_env.hpp"
#include "common/runtime.hpp"
#include "platform/program_arguments.hpp"

namespace {

constexpr const char* kUsage =
    "usage: orvik-viewer-cli                  read {\"id\":..,\"cmd\":..,\"args\":{..}} lines on stdin\n"
    "       orvik-viewer-cli CMD [JSON-ARGS]  run one command\n"
    "       orvik-viewer-cli PAIRING-CODE|INVITATION-LINK\n"
    "                                         connect, then read command lines on stdin until EOF\n"
    "       orvik-viewer-cli -                the same, the code or link read from the first line of stdin\n"
    "                                         (other users can read a process's arguments)\n"
    "       once connected, the proxy address is printed and opened in the default browser;\n"
    "       --no-browser before the target skips the browser\n"
    "       --relay-carrier auto|udp|tcp      before the rest: how relays are reached (default auto:\n"
    "                                         UDP, else the relay's TCP/TLS connection)\n";

}  // namespace

int main(int argc, char** argv) {
    // A closed stdout must not kill us halfway through a config write.
#ifdef SIGPIPE  // Windows has none: a write to a closed pipe fails there with an error
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // UTF-8 on every system (on Windows argv itself is in the ANSI code page).
    std::vector<std::string> words = orvik::platform::program_arguments(argc, argv);
    // Taken out before the rest is read, so the other forms stay as they were.
    bool open_browser = true;
    std::optional<orvik::transport::RelayCarrier> carrier;
    while (words.size() >= 2) {
        const std::string& option = words[1];
        std::size_t taken = 0;
        if (option == "--no-browser") {
            open_browser = false;
            taken = 1;
        } else if (option == "--relay-carrier") {
            if (words.size() < 3 || !(carrier = orvik::transport::parse_relay_carrier(words[2]))) {
                std::fputs("--relay-carrier takes auto, udp or tcp\n", stderr);
                return 2;
            }
            taken = 2;
        } else {
            break;
        }
        words.erase(words.begin() + 1, words.begin() + 1 + static_cast<std::ptrdiff_t>(taken));
    }
    if (words.size() > 3) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (words.size() == 2 && (words[1] == "-h" || words[1] == "--help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    // Declared so that the runtime stops before anything its tasks write to goes away.
    orvik::cli::LineOutput out(stdout);
    orvik::session::ViewerController controller;
    orvik::cli::HeadlessShell shell(out, [&controller](int code) { orvik::cli::leave(controller, code); });
    // quit_app answers first; the process ends right after.
    auto after_answer = [&shell] { shell.finish_if_exit_requested(); };
    orvik::Runtime runtime(2);
    orvik::commands::Dispatcher dispatcher(runtime.executor());
    auto options = orvik::commands::connect_options_from_env();
    options.network = runtime.network_executor();
    if (carrier) options.paths.relay_carrier = *carrier;
    // The CLI has no remote page to start downloads from; the download commands still need one.
    auto downloads = std::make_shared<orvik::downloads::TransferQueue>();
    orvik::commands::App app{controller, shell, std::move(options), *downloads};
    if (auto registered = orvik::commands::register_all_commands(dispatcher, app); !registered) {
        std::fprintf(stderr, "%s\n", registered.error().text().c_str());
        return 1;
    }

    if (words.size() == 2 && words[1] == "-") {
        std::string target;
        if (!std::getline(std::cin, target)) {
            std::fputs("no pairing code or invitation link on the first line of stdin\n", stderr);
            return 1;
        }
        if (!target.empty() && target.back() == '\r') target.pop_back();
        return orvik::cli::run_session_mode(runtime, app, dispatcher, out, target, open_browser,
                                            after_answer);
    }
    if (words.size() == 2 && orvik::cli::is_connect_target(words[1])) {
        return orvik::cli::run_session_mode(runtime, app, dispatcher, out, words[1], open_browser,
                                            after_answer);
    }
    if (words.size() <= 1) {
        orvik::cli::leave_on_signals(runtime, controller);
        const int code = orvik::cli::JsonLinesFrontend(dispatcher, out, after_answer).run(std::cin);
        orvik::cli::leave(controller, code);
    }
    const std::optional<std::string_view> args =
        words.size() == 3 ? std::optional<std::string_view>(words[2]) : std::nullopt;
    const int code = orvik::cli::run_single_command(dispatcher, out, words[1], args);
    after_answer();
    return code;
}
