/*
 * Disconnects every host and waits, up to a limit, for the closes to be sent, either as a
 * coroutine or by running that coroutine on the calling thread.
 */
#include "session/disconnect_all.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "log/event_log.hpp"

namespace orvik::session {

namespace asio = boost::asio;

asio::awaitable<bool> disconnect_all_and_wait(ViewerController& controller,
                                              std::chrono::steady_clock::duration limit) {
    controller.disconnect_all();
    const bool sent = co_await controller.closing().wait_sent(limit);
    if (!sent) write_log_line("disconnect_closes_unsent reason=deadline");
    co_return sent;
}

bool disconnect_all_and_wait_here(ViewerController& controller, std::chrono::steady_clock::duration limit) {
    // A context of its own: the runtime's threads may be the ones blocked here.
    asio::io_context waiting;
    bool sent = false;
    // run() below returns only once this coroutine has finished, so capturing sent by reference
    // holds; an exception counts as not sent.
    asio::co_spawn(waiting, disconnect_all_and_wait(controller, limit),
                   [&sent](std::exception_ptr failure, bool ok) { sent = !failure && ok; });
    waiting.run();
    return sent;
}

}  // namespace orvik::session
