/*
 * Polls the session's connection on a timer and hands the sink its path whenever that differs from
 * the last one reported. The loop runs until the stop signal fires, waiting a full interval before
 * the first check too.
 */
#include "tunnel/path_monitor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvik::tunnel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// IPv6 addresses contain colons themselves, so brackets keep the port apart.
std::string socket_text(const asio::ip::udp::endpoint& remote) {
    const auto address = remote.address();
    const std::string port = std::to_string(remote.port());
    if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
    return address.to_string() + ":" + port;
}

}  // namespace

std::optional<PathClass> classify_path(const transport::PathInfo& path) {
    switch (path.kind) {
        case transport::PathInfo::Kind::None:
            return std::nullopt;
        case transport::PathInfo::Kind::Direct:
            return PathClass{PathClass::Kind::direct, socket_text(path.remote)};
        case transport::PathInfo::Kind::Relay:
            return PathClass{PathClass::Kind::relay, path.relay_url};
    }
    return PathClass{PathClass::Kind::other, ""};
}

asio::awaitable<void> run_path_monitor(std::shared_ptr<HostLink> link, PathChangeSink report,
                                       std::shared_ptr<StopSignal> stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The outer optional says whether anything was reported, the inner one whether a path was
    // selected; so "none selected" can itself be a first report.
    std::optional<std::optional<PathClass>> last;  // unset until the first report
    for (;;) {
        timer.expires_after(kPathCheckInterval);
        auto outcome = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop->wait());
        // Timer and stop can both be ready at once, hence the second test.
        if (outcome.index() == 1 || stop->triggered()) co_return;

        auto connection = link->connection();
        if (!connection) continue;
        std::optional<PathClass> path = classify_path(connection->current_path());
        // Gives up our hold on the connection before the sink runs and the next wait begins.
        connection.reset();
        if (last && *last == path) continue;
        last = path;
        report(path);
    }
}

}  // namespace orvik::tunnel
