#pragma once
// `orvik-host service install|uninstall|run`: the agent under the Windows service control manager.
// On Linux the systemd units run the agent and the subcommand only says so.

#include "host/args.hpp"

namespace orvik::host {

// Returns the process exit code.
int run_service_command(const ServiceArgs& args);

}  // namespace orvik::host
