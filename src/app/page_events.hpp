#pragma once
// Application events for one page. A page hears events only once its listeners are attached;
// until it says so, events wait here (the newest ones, up to a bound) and are then handed over
// in the order they were sent.

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace orvik::app {

struct PageEvent {
    std::string name;
    std::string payload;  // JSON text
};

class PageEventQueue {
public:
    static constexpr std::size_t kDefaultLimit = 64;

    explicit PageEventQueue(std::size_t limit = kDefaultLimit) : limit_(limit == 0 ? 1 : limit) {}

    // True: deliver the event now. False: it waits for ready() (the oldest waiting one is dropped
    // when the queue is full).
    bool offer(PageEvent event);
    // The page listens: returns what waited, oldest first; later offers are delivered at once.
    std::vector<PageEvent> ready();
    // A new document replaces the page: events wait again until it is ready.
    void restart();

    bool is_ready() const { return ready_; }
    // Events dropped for lack of room while this document was not ready.
    std::size_t dropped() const { return dropped_; }

private:
    std::size_t limit_;
    bool ready_ = false;
    std::deque<PageEvent> waiting_;
    std::size_t dropped_ = 0;
};

}  // namespace orvik::app
