// Events for a page wait until it listens, within a bound, and keep their order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/page_events.hpp"

namespace orvik::app {
namespace {

// Flattens each event to name=payload, so one comparison covers content and order.
std::vector<std::string> names(const std::vector<PageEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name + "=" + e.payload);
    return out;
}

// A false from offer means the queue kept the event. Calling ready hands over the backlog and
// switches the queue to direct delivery: the next offer returns true and stores nothing, so a
// second ready comes back empty.
TEST(PageEventQueue, HoldsEventsUntilThePageListensThenDeliversAtOnce) {
    PageEventQueue queue;
    EXPECT_FALSE(queue.offer({"viewer-deep-link-start", "null"}));
    EXPECT_FALSE(queue.offer({"viewer-deep-link-error", "\"bad\""}));
    EXPECT_EQ(names(queue.ready()),
              (std::vector<std::string>{"viewer-deep-link-start=null", "viewer-deep-link-error=\"bad\""}));
    EXPECT_TRUE(queue.offer({"viewer-preferences-changed", "null"}));
    EXPECT_TRUE(queue.ready().empty());
}

// With room for three, offers 0 to 4 push out 0 and 1, which gives a dropped count of 2.
TEST(PageEventQueue, KeepsTheNewestWhenFullAndCountsTheRest) {
    PageEventQueue queue(3);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(queue.offer({"e", std::to_string(i)}));
    EXPECT_EQ(queue.dropped(), 2u);
    EXPECT_EQ(names(queue.ready()), (std::vector<std::string>{"e=2", "e=3", "e=4"}));
}

TEST(PageEventQueue, ANewDocumentWaitsAgain) {
    PageEventQueue queue;
    (void)queue.ready();
    // The queue was already listening, so only restart can make the next offer wait.
    queue.restart();
    EXPECT_FALSE(queue.is_ready());
    EXPECT_FALSE(queue.offer({"e", "1"}));
    EXPECT_EQ(names(queue.ready()), std::vector<std::string>{"e=1"});
}

}  // namespace
}  // namespace orvik::app
