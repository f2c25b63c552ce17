// orvik-host: the host agent in front of a microscope's web gateway.

#include <iostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/version.hpp"
#include "host/args.hpp"
#include "host/config_args.hpp"
#include "host/credential_cli.hpp"
#include "host/host_agent.hpp"
#include "host/program_arguments.hpp"
#include "host/service.hpp"

// Turns the command line into one typed command and runs it. Configuration is expanded before
// parsing, so parse_args sees the complete list of words. Both kinds of bad input return 2;
// otherwise the exit code comes from the command that ran.
int main(int argc, char** argv) {
    using namespace orvik::host;
    // The views made from these strings point into them, so the vector has to live as long as
    // anything that uses those views.
    const std::vector<std::string> words = program_arguments(argc, argv);  // UTF-8 on Windows too
    auto expanded = expand_config(std::vector<std::string_view>(words.begin(), words.end()));
    if (!expanded) {
        std::cerr << "orvik-host: " << expanded.error().text() << "\n";
        return 2;
    }
    const std::vector<std::string_view> args(expanded->begin(), expanded->end());
    auto command = parse_args(args);
    if (!command) {
        std::cerr << "orvik-host: " << command.error().text() << "\n" << usage_text();
        return 2;
    }
    // The visitor is instantiated once per command type, and if constexpr keeps only the matching
    // branch, so each handler gets its own argument type. The return type is spelled out so that
    // each instantiation returns int.
    return std::visit(
        [](const auto& cmd) -> int {
            using T = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<T, RunArgs>) {
                return run_host(cmd);
            } else if constexpr (std::is_same_v<T, IssueArgs>) {
                return run_credential_issue(cmd);
            } else if constexpr (std::is_same_v<T, RevokeArgs>) {
                return run_credential_revoke(cmd);
            } else if constexpr (std::is_same_v<T, ListArgs>) {
                return run_credential_list(cmd);
            } else if constexpr (std::is_same_v<T, ServiceArgs>) {
                return run_service_command(cmd);
            } else if constexpr (std::is_same_v<T, VersionArgs>) {
                std::cout << "orvik-host " << orvik::kVersion << "\n";
                return 0;
            } else {
                // Any type not named above lands here. Help that was asked for goes to stdout with
                // code 0, unlike the usage text after a parse error, which goes to stderr with
                // code 2.
                std::cout << usage_text();
                return 0;
            }
        },
        *command);
}
