// The supervisor and stream opening against a real orvik-host: what counts as a lost connection.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/async_sync.hpp"
#include "common/deadline.hpp"
#include "common/task.hpp"
#include "support/eventually.hpp"
#include "tunnel/health_check.hpp"
#include "tunnel/host_stream.hpp"
#include "tunnel/supervisor.hpp"
#include "tunnel_fixture.hpp"

namespace orvik::test {
namespace {

namespace asio = boost::asio;

// What the supervisor reported, in order. Shared with the sink: an aborted task may still report.
class ReportedEvents : public std::enable_shared_from_this<ReportedEvents> {
public:
    tunnel::LinkEventSink sink() {
        return [self = shared_from_this()](const tunnel::LinkEvent& event) {
            std::lock_guard lock(self->mutex_);
            self->events_.push_back(event);
        };
    }
    std::size_t count(tunnel::LinkEvent::Kind kind) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(events_.begin(), events_.end(), [kind](const auto& e) { return e.kind == kind; }));
    }
    std::optional<tunnel::LinkEvent> last() const {
        std::lock_guard lock(mutex_);
        if (events_.empty()) return std::nullopt;
        return events_.back();
    }

private:
    mutable std::mutex mutex_;
    std::vector<tunnel::LinkEvent> events_;
};

class SupervisorTest : public TunnelFixture {
protected:
    void TearDown() override {
        if (stop_) stop_->trigger();
        supervisor_.abort();
        TunnelFixture::TearDown();
    }
    // Returns once the supervisor watches the connection in the slot: what a test does next (a
    // replacement, a close) must not come before it looks.
    void start_supervisor() {
        stop_ = std::make_shared<StopSignal>(runtime_.executor());
        supervisor_ = TaskHandle::spawn(runtime_.executor(),
                                        tunnel::run_supervisor(endpoint_, link_, reported_->sink(), stop_));
        ASSERT_TRUE(
            wait_for_log("supervisor_watching host_node_id=" + host_.node_id(), std::chrono::seconds(20)));
    }

    // Polls the event log until a line starting with `prefix` is there.
    bool wait_for_log(const std::string& prefix, std::chrono::seconds limit) const {
        return eventually([&] { return log_count(prefix) > 0; }, limit);
    }

    std::shared_ptr<ReportedEvents> reported_ = std::make_shared<ReportedEvents>();
    std::shared_ptr<StopSignal> stop_;
    TaskHandle supervisor_;
};

// Opens streams on `connection` until the host's stream limit is reached and keeps them.
asio::awaitable<std::vector<transport::BiStream>> use_up_streams(transport::Connection connection) {
    std::vector<transport::BiStream> held;
    while (held.size() < 4096) {
        auto stream = co_await within(std::chrono::milliseconds(500), connection.open_bi());
        if (!stream || !stream->ok()) break;
        held.push_back(std::move(*stream).value());
    }
    co_return held;
}

TEST_F(SupervisorTest, AStalledStreamOpenKeepsTheLiveConnectionAndNoLossIsReported) {
    ASSERT_TRUE(run_on(runtime_, tunnel::check_host_health(*link_, endpoint_)).ok());
    const auto first = link_->connection_entry();
    ASSERT_TRUE(first);
    start_supervisor();

    auto held = run_on(runtime_, use_up_streams(first->connection));
    ASSERT_FALSE(held.empty());
    // No stream credit left: opening waits out its deadline on a connection that is alive.
    auto stalled = run_on(runtime_, tunnel::open_host_stream(*link_, endpoint_));
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error().text(), "打开数据流失败: 打开数据流超时");

    const auto after = link_->connection_entry();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->number, first->number);  // not replaced behind the supervisor's back
    EXPECT_FALSE(after->connection.is_closed());
    EXPECT_EQ(log_count("transport_connected"), 1u);

    // Once the streams are given back the same connection serves again.
    held.clear();
    auto stream = run_on(runtime_, tunnel::open_host_stream(*link_, endpoint_));
    ASSERT_TRUE(stream.ok()) << stream.error().text();
    EXPECT_EQ(log_count("transport_connected"), 1u);
    EXPECT_EQ(log_count("connection_lost"), 0u);
    EXPECT_EQ(reported_->count(tunnel::LinkEvent::Kind::lost), 0u);
}

TEST_F(SupervisorTest, AConnectionAlreadyReplacedByAStreamOpenerIsNoLoss) {
    // The first connection is watched; a stream opener finds it closed and brings a new one.
    ASSERT_TRUE(run_on(runtime_, tunnel::check_host_health(*link_, endpoint_)).ok());
    auto first = link_->connection_entry();
    ASSERT_TRUE(first);
    start_supervisor();
    ASSERT_TRUE(run_on(runtime_, tunnel::connect_host(*link_, endpoint_)).ok());  // what the opener does
    first->connection.close(0, "gone");
    first.reset();
    ASSERT_TRUE(
        wait_for_log("connection_replaced host_node_id=" + host_.node_id(), std::chrono::seconds(20)));
    EXPECT_EQ(log_count("connection_lost"), 0u);
    EXPECT_EQ(reported_->count(tunnel::LinkEvent::Kind::lost), 0u);

    // Only closing the connection actually in use is a loss, and it is reported once.
    auto second = link_->connection();
    ASSERT_TRUE(second);
    second->close(0, "gone too");
    second.reset();
    ASSERT_TRUE(wait_for_log("connection_lost", std::chrono::seconds(20)));
    ASSERT_TRUE(wait_for_log("connection_restored", std::chrono::seconds(30)));
    EXPECT_EQ(log_count("connection_lost"), 1u);
    EXPECT_EQ(reported_->count(tunnel::LinkEvent::Kind::lost), 1u);
    const auto restored = reported_->last();  // reported before its log line
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->kind, tunnel::LinkEvent::Kind::restored);
    EXPECT_EQ(restored->reconnect_count, 1u);
}

}  // namespace
}  // namespace orvik::test
