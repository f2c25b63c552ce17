#include "tunnel/supervisor.hpp"

#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
                                     LinkEventSink report, std::shared_ptr<StopSignal> stop) {
    const StoppedLine stopped_line{link->host_id_text()};
    // The session starts connected with no reconnections, and only this task counts them.
    std::uint32_t reconnects = 0;
    for (;;) {
        // Watching.
        auto entry = link->connection_entry();
        if (!entry) {
            if (co_await sleep_or_stop(kSupervisorEmptyPoll, *stop)) co_return;
            continue;
        }
        write_log_line("supervisor_watching host_node_id=" + link->host_id_text() +
                       " connection=" + std::to_string(entry->number));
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
        report(LinkEvent{.kind = LinkEvent::Kind::lost, .failure = {}, .reconnect_count = reconnects});

        // Reconnect until a connect and a health check both succeed.
        for (;;) {
            if (co_await sleep_or_stop(kReconnectWait, *stop)) co_return;
            auto attempt = co_await (reconnect_once(*link, endpoint) || stop->wait());
            if (attempt.index() == 1 || stop->triggered()) co_return;
            const Status& outcome = std::get<0>(attempt);
            if (outcome.ok()) break;
            report(LinkEvent{.kind = LinkEvent::Kind::attempt_failed,
                             .failure = outcome.error().message(),
                             .reconnect_count = reconnects});
            write_log_line("reconnect_failed host_node_id=" + link->host_id_text() +
                           " error=" + outcome.error().message());
        }
        if (reconnects < std::numeric_limits<std::uint32_t>::max()) ++reconnects;
        report(LinkEvent{.kind = LinkEvent::Kind::restored, .failure = {}, .reconnect_count = reconnects});
        write_log_line("connection_restored host_node_id=" + link->host_id_text() +
                       " reconnect_count=" + std::to_string(reconnects));
    }
}

}  // namespace orvik::tunnel
