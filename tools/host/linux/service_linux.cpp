/*
 * Answers the service command on Linux with a pointer to the systemd unit on stderr and exit code
 * 2, whatever the arguments.
 */
#include <iostream>

#include "host/service.hpp"

namespace orvik::host {

int run_service_command(const ServiceArgs&) {
    std::cerr << "orvik-host: `service` is for Windows only; on Linux the systemd unit orvik-host.service "
                 "runs the agent\n";
    return 2;
}

}  // namespace orvik::host
