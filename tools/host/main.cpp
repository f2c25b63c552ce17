// orvik-host: the host agent in front of a microscope's web gateway.

#include <iostream>
#include <string_view>
#include <variant>
#include <vector>

#include "host/args.hpp"
#include "host/credential_cli.hpp"
#include "host/host_agent.hpp"

int main(int argc, char** argv) {
    using namespace orvik::host;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto command = parse_args(args);
    if (!command) {
        std::cerr << "orvik-host: " << command.error().text() << "\n" << usage_text();
        return 2;
    }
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
            } else {
                std::cout << usage_text();
                return 0;
            }
        },
        *command);
}
