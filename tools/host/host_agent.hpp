#pragma once
// `orvik-host --gateway ...`: the running host agent.

#include "host/args.hpp"

namespace orvik::host {

// Binds the endpoint, prints its identity, address and (when it issued one) a pairing code, then
// serves connections until SIGINT or SIGTERM. Returns the process exit code.
int run_host(const RunArgs& args);

}  // namespace orvik::host
