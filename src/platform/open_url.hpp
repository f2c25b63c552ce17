#pragma once
// Opening a local proxy address in the user's default browser.

#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace orvik::platform {

// "http://127.0.0.1:PORT/": the only kind of address handed to the system's opener, built here from
// a port number, so no outside text ever reaches it.
std::string local_proxy_url(std::uint16_t port);

// Starts the default browser on local_proxy_url(port) (xdg-open on Linux, the shell's "open" verb on
// Windows) without waiting for it. The error is the start failure.
Status open_local_proxy_in_browser(std::uint16_t port);

}  // namespace orvik::platform
