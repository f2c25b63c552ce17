#include "tunnel/supervisor.hpp"

#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/time.hpp"
#include "log/event_log.hpp"
#include "tunnel/health_check.hpp"

namespace orvik::tunnel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// True when the stop signal ended the wait.
asio::awaitable<bool> sleep_or_stop(std::chrono::seconds duration, StopSignal& stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    auto outcome = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.wait());
    co_return outcome.index() == 1 || stop.triggered();
}

void mark_lost(StatusRecord& status) {
    status.update([](ViewerStatus& s) {
        s.phase = "reconnecting";
        s.phaseLabel = "正在恢复连接";
        s.message = "远程连接已中断，正在自动恢复。";
        s.detail = "正在重新连接远程显微镜，请稍候。";
        s.error.reset();
    });
}

void mark_attempt_failed(StatusRecord& status, const std::string& message) {
    status.update([&message](ViewerStatus& s) {
        s.detail = "恢复连接失败：" + message + "，将继续重试。";
        s.error = message;
    });
}

std::uint32_t mark_restored(StatusRecord& status) {
    const std::uint64_t now = unix_seconds_now();
    std::uint32_t count = 0;
    status.update([&](ViewerStatus& s) {
        s.phase = "connected";
        s.phaseLabel = "已连接";
        s.message = "远程访问已恢复。";
        s.detail = "远程连接已自动恢复，可以继续使用。";
        s.error.reset();
        if (s.reconnectCount < std::numeric_limits<std::uint32_t>::max()) ++s.reconnectCount;
        s.lastHealthCheck = now;
        count = s.reconnectCount;
    });
    return count;
}

// Written however the task ends (stop signal or abort), so that its end can be seen in the log.
struct StoppedLine {
    std::string host_id;
    ~StoppedLine() { write_log_line("supervisor_stopped host_node_id=" + host_id); }
};

asio::awaitable<Status> reconnect_once(HostLink& link, const EndpointPtr& endpoint) {
    auto connection = co_await connect_host(link, endpoint);
    if (!connection.ok()) co_return std::move(connection).error();
    co_return co_await check_host_health(link, endpoint);
}

}  // namespace

asio::awaitable<void> run_supervisor(EndpointPtr endpoint, std::shared_ptr<HostLink> link,
                                     StatusRecordPtr status, std::shared_ptr<StopSignal> stop) {
    const StoppedLine stopped_line{link->host_id_text()};
    for (;;) {
        // Watching.
        auto entry = link->connection_entry();
        if (!entry) {
            if (co_await sleep_or_stop(kSupervisorEmptyPoll, *stop)) co_return;
            continue;
        }
        auto watched = co_await (entry->connection.closed() || stop->wait());
        const std::uint64_t number = entry->number;
        entry.reset();
        if (watched.index() == 1 || stop->triggered()) co_return;

        // A stream opener may have put a fresh connection in the slot meanwhile: that is no loss,
        // watch the new one.
        if (!link->take_connection_if(number)) {
            if (auto current = link->connection(); current && !current->is_closed()) {
                write_log_line("connection_replaced host_node_id=" + link->host_id_text());
                continue;
            }
            link->take_connection();
        }

        // Loss.
        write_log_line("connection_lost host_node_id=" + link->host_id_text() + " action=reconnect");
        mark_lost(*status);

        // Reconnect until a connect and a health check both succeed.
        for (;;) {
            if (co_await sleep_or_stop(kReconnectWait, *stop)) co_return;
            auto attempt = co_await (reconnect_once(*link, endpoint) || stop->wait());
            if (attempt.index() == 1 || stop->triggered()) co_return;
            const Status& outcome = std::get<0>(attempt);
            if (outcome.ok()) break;
            mark_attempt_failed(*status, outcome.error().message());
            write_log_line("reconnect_failed host_node_id=" + link->host_id_text() +
                           " error=" + outcome.error().message());
        }
        const std::uint32_t count = mark_restored(*status);
        write_log_line("connection_restored host_node_id=" + link->host_id_text() +
                       " reconnect_count=" + std::to_string(count));
    }
}

}  // namespace orvik::tunnel
