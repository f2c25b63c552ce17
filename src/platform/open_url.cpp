/*
 * Formats a 16-bit port as decimal text in a fixed loopback URL.
 */
#include "platform/open_url.hpp"

namespace orvik::platform {

std::string local_proxy_url(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/";
}

}  // namespace orvik::platform
