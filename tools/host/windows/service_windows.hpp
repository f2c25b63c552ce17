#pragma once
// Windows build only: the service's registration and its life under the service control manager.

#include "host/args.hpp"

namespace orvik::host {

inline constexpr wchar_t kServiceName[] = L"OrvikHost";
inline constexpr wchar_t kServiceDisplayName[] = L"Orvik Host";

// Registers the service (automatic start, restarted on failure, LocalSystem) to run this program
// with `service run` and the options that followed `service install`, prepares its state folder
// and starts it. Returns the exit code.
int install_service(const ServiceArgs& args);

// Stops the service (waiting for it) and removes its registration; its state folder stays.
int uninstall_service();

// Hands the process to the service control manager, which runs the agent until it sends stop.
int run_as_service(const ServiceArgs& args);

}  // namespace orvik::host
