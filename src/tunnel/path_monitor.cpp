#include "tunnel/path_monitor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/event_log.hpp"
#include "persistence/preferences.hpp"

namespace orvik::tunnel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string socket_text(const asio::ip::udp::endpoint& remote) {
    const auto address = remote.address();
    const std::string port = std::to_string(remote.port());
    if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
    return address.to_string() + ":" + port;
}

// One check; logs and records a change of path.
void check_path(HostLink& link, StatusRecord& status) {
    auto connection = link.connection();
    if (!connection) return;
    const std::optional<PathClass> path = classify_path(connection->current_path());
    connection.reset();
    const std::string text = path_text(path);

    link.update_last_path_text([&](std::string& last) {
        if (last == text) return;
        last = text;
        write_log_line("transport_path host_node_id=" + link.host_id_text() + " path=" + text);
        if (!path) return;
        status.update([&](ViewerStatus& s) {
            s.transportKind = path->kind;
            s.transportDetail = path->detail;
            if (s.port) persistence::update_recent_transport(link.host_id_text(), *s.port, path->kind);
        });
    });
}

}  // namespace

std::optional<PathClass> classify_path(const transport::PathInfo& path) {
    switch (path.kind) {
        case transport::PathInfo::Kind::None:
            return std::nullopt;
        case transport::PathInfo::Kind::Direct:
            return PathClass{"P2P 直连", socket_text(path.remote)};
        case transport::PathInfo::Kind::Relay:
            return PathClass{"中继", path.relay_url};
    }
    return PathClass{"其他", ""};
}

std::string path_text(const std::optional<PathClass>& path) {
    if (!path) return "未知(路径尚未建立)";
    return path->kind + " (" + path->detail + ")";
}

asio::awaitable<void> run_path_monitor(std::shared_ptr<HostLink> link, StatusRecordPtr status,
                                       std::shared_ptr<StopSignal> stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(kPathCheckInterval);
        auto outcome = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop->wait());
        if (outcome.index() == 1 || stop->triggered()) co_return;
        check_path(*link, *status);
    }
}

}  // namespace orvik::tunnel
