// Windows build only.
#include "platform/listener_rebind.hpp"

namespace orvik::platform {

void allow_quick_rebind(boost::asio::ip::tcp::acceptor& listener) {
    boost::system::error_code ignored;
    // Windows' SO_REUSEADDR would let another program bind over us; exclusive use gives the same
    // rebinding without that.
    listener.set_option(boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true),
                        ignored);
}

}  // namespace orvik::platform
