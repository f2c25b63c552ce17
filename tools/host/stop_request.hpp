#pragma once
// A request to stop the running agent from outside its event loop (the Windows service manager's
// stop), which may come before the agent is ready to hear it or after it has ended.

#include <functional>
#include <mutex>

namespace orvik::host {

class StopRequest {
public:
    // From any thread. Runs the handler once: now if one is set, else as soon as one is.
    void request();
    // Sets the handler (short: it runs under the lock); an empty one detaches the agent.
    void on_request(std::function<void()> handler);

private:
    std::mutex mutex_;
    bool requested_ = false;
    bool handled_ = false;
    std::function<void()> handler_;
};

}  // namespace orvik::host
