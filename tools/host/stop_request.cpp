#include "host/stop_request.hpp"

namespace orvik::host {

// The handler runs under the lock so that detaching it guarantees no later call into an agent
// that has returned; it only posts to the agent's event loop.
void StopRequest::request() {
    std::lock_guard lock(mutex_);
    requested_ = true;
    if (handler_ && !handled_) {
        handled_ = true;
        handler_();
    }
}

void StopRequest::on_request(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    if (handler_ && requested_ && !handled_) {
        handled_ = true;
        handler_();
    }
}

}  // namespace orvik::host
