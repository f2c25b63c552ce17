#pragma once
// `orvik-host --gateway ...`: the running host agent.

#include "host/args.hpp"
#include "host/stop_request.hpp"

namespace orvik::host {

// Binds the endpoint, prints its identity, address and (when it issued one) a pairing code, then
// serves connections until SIGINT, SIGTERM or `stop` (when given). Returns the process exit code.
int run_host(const RunArgs& args, StopRequest* stop = nullptr);

}  // namespace orvik::host
