/*
 * Sets address reuse on an open listener, which matters before bind; failure is ignored.
 */
#include "platform/listener_rebind.hpp"

namespace orvik::platform {

void allow_quick_rebind(boost::asio::ip::tcp::acceptor& listener) {
    boost::system::error_code ignored;
    listener.set_option(boost::asio::socket_base::reuse_address(true), ignored);
}

}  // namespace orvik::platform
