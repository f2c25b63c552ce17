#pragma once
// The way out of both front ends: disconnect every host, then wait until the closes went out so
// the hosts see the viewer leave rather than an idle timeout; never longer than a deadline.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "session/viewer_controller.hpp"

namespace orvik::session {

// Normally the closes leave within milliseconds; this bounds a loaded or stuck machine.
inline constexpr std::chrono::milliseconds kCloseDeadline{2'000};

// True when every close went out in time; the deadline passing is logged.
boost::asio::awaitable<bool> disconnect_all_and_wait(
    ViewerController& controller, std::chrono::steady_clock::duration limit = kCloseDeadline);

// The same, blocking the calling thread (a front end's main thread or a signal handler). It must
// not be the network thread, which sends the closes.
bool disconnect_all_and_wait_here(ViewerController& controller,
                                  std::chrono::steady_clock::duration limit = kCloseDeadline);

}  // namespace orvik::session
