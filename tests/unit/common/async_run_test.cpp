#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "common/async_sync.hpp"
#include "support/async_run.hpp"

namespace orvik::test {
namespace {

boost::asio::awaitable<int> answer_when(std::shared_ptr<StopSignal> release) {
    co_await release->wait();
    co_return 7;
}

boost::asio::awaitable<void> nothing() {
    co_return;
}

// A test that gave up on a task leaves; the task finishing afterwards must not touch the test's
// stack (under the sanitizers this was a use after return, otherwise a crash or a corrupted frame).
TEST(RunOn, ATaskThatFinishesAfterTheTestGaveUpWritesNowhere) {
    Runtime runtime(1);
    auto release = std::make_shared<StopSignal>(runtime.executor());
    EXPECT_THROW(run_on(runtime, answer_when(release), std::chrono::seconds(0)), std::runtime_error);
    release->trigger();
    // One worker thread: the late task's completion runs before this one starts.
    run_on(runtime, nothing());
    EXPECT_EQ(run_on(runtime, answer_when(release)), 7);
}

}  // namespace
}  // namespace orvik::test
