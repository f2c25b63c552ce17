/*
 * Holds events until the page listens, then hands them over in order; restart makes later events
 * wait again but keeps those still waiting.
 */
#include "app/page_events.hpp"

#include <iterator>
#include <utility>

namespace orvik::app {

bool PageEventQueue::offer(PageEvent event) {
    if (ready_) return true;
    // The limit is at least 1, so there is an element to pop.
    if (waiting_.size() == limit_) {
        waiting_.pop_front();
        ++dropped_;
    }
    waiting_.push_back(std::move(event));
    return false;
}

std::vector<PageEvent> PageEventQueue::ready() {
    ready_ = true;
    std::vector<PageEvent> out(std::make_move_iterator(waiting_.begin()),
                               std::make_move_iterator(waiting_.end()));
    waiting_.clear();
    return out;
}

void PageEventQueue::restart() {
    ready_ = false;
    dropped_ = 0;
}

}  // namespace orvik::app
