/*
 * Turns a pairing code into a registered host session and holds the commands built around that. An
 * attempt checks the code, builds an endpoint, listens for the LAN beacon, connects, health-checks
 * and binds the local proxy before it spawns the remaining tasks and hands the session to the
 * controller. The link and the stop signal are shared by those tasks and the session, so one
 * trigger reaches them together. The connect commands add stored credentials, naming and the
 * remote window; two further ones repeat the health check on a live session.
 */
#include "session/connect_workflow.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/event_log.hpp"
#include "persistence/config_file.hpp"
#include "persistence/preferences.hpp"
#include "persistence/quick_connect.hpp"
#include "session/remote_window.hpp"
#include "session/status_wording.hpp"
#include "session/task_reports.hpp"
#include "tunnel/health_check.hpp"
#include "tunnel/local_proxy.hpp"
#include "tunnel/pairing_code.hpp"
#include "tunnel/path_monitor.hpp"
#include "tunnel/supervisor.hpp"

namespace orvik::session {

namespace asio = boost::asio;

namespace {

// The parts of an attempt that must be dropped together when it fails.
struct Attempt {
    std::shared_ptr<tunnel::HostLink> link;
    std::shared_ptr<StopSignal> stop;
    TaskHandle lan_beacon;

    // Leaves the connection alone: a stage that fails after the connect must also take it out of
    // the link and close it.
    void abandon() {
        stop->trigger();
        lan_beacon.abort();
    }
};

// Hands the same error back, so a failing stage can log and return in one statement.
Error stage_failed(const std::string& host, const char* stage, Error error) {
    write_log_line("connect_failed host_node_id=" + host + " stage=" + stage + " error=" + error.message());
    return error;
}

}  // namespace

std::vector<std::string> recent_host_ids() {
    std::vector<std::string> ids;
    for (const auto& record : persistence::load_config().recentConnections) ids.push_back(record.hostNodeId);
    return ids;
}

// The references are used across suspensions, so the caller must keep controller, request and
// options alive until this completes; connect_command does so by awaiting it from its own frame.
asio::awaitable<Result<std::string>> run_connect_workflow(ViewerController& controller,
                                                          const ConnectRequest& request,
                                                          const ConnectOptions& options) {
    auto executor = co_await asio::this_coro::executor;
    write_log_line("connect_start preferred_port=" +
                   (request.preferred_port ? "Some(" + std::to_string(*request.preferred_port) + ")"
                                           : std::string("None")));

    // The later co_returns on failure leave this pending status in place; connect_command clears
    // it.
    auto status = std::make_shared<StatusRecord>(idle_status(persistence::load_config().port));
    mark_connecting(*status);
    controller.set_pending_status(status->snapshot());

    auto payload = tunnel::parse_pairing_code(request.pairing_code);
    if (!payload.ok()) {
        write_log_line("connect_rejected reason=pairing_code_invalid error=" + payload.error().message());
        co_return std::move(payload).error();
    }
    auto target = tunnel::check_pairing_payload(*payload);
    if (!target.ok()) co_return std::move(target).error();

    // The endpoint, the proxy's listener and its copy loops share one thread (see ConnectOptions).
    const asio::any_io_executor network = options.network ? options.network : executor;
    auto endpoint = tunnel::build_endpoint(network, persistence::load_config().ipv4Only, options.paths);
    if (!endpoint.ok()) co_return std::move(endpoint).error();

    const std::string host = target->host_node_id_text;
    write_log_line("connect_target host_node_id=" + host);

    // The address starts with the host's id and relay URLs only, without direct addresses.
    transport::NodeAddr address{.id = target->host_node_id, .relay_urls = {}, .direct = {}};
    for (const auto& url : target->relay_urls) address.relay_urls.emplace_back(url.buffer());
    Attempt attempt{std::make_shared<tunnel::HostLink>(executor, target->credential, std::move(address)),
                    std::make_shared<StopSignal>(executor),
                    {}};
    // Started before the connect, on the same link the connect will use; from here on a failure
    // has to go through abandon().
    attempt.lan_beacon = TaskHandle::spawn(
        executor, tunnel::run_lan_beacon_listener(attempt.link, *endpoint, attempt.stop, options.lan_beacon));

    // Holds the connect back by 250 ms so that the beacon listener runs first.
    asio::steady_timer head_start(executor, kBeaconHeadStart);
    co_await head_start.async_wait(asio::use_awaitable);

    if (auto connected = co_await tunnel::connect_host(*attempt.link, *endpoint); !connected.ok()) {
        attempt.abandon();
        co_return stage_failed(host, "transport", std::move(connected).error());
    }
    if (auto healthy = co_await tunnel::check_host_health(*attempt.link, *endpoint); !healthy.ok()) {
        attempt.abandon();
        // The connect has succeeded by now, so the link may hold an open connection that abandon()
        // does not close.
        if (auto connection = attempt.link->take_connection()) tunnel::close_host_connection(*connection);
        co_return stage_failed(host, "health_check", std::move(healthy).error());
    }

    // The request's port wins over the saved one. The port actually bound is read back from the
    // proxy below, and the log line names both.
    const std::uint16_t requested = request.preferred_port.value_or(persistence::load_config().port);
    auto proxy = tunnel::bind_local_proxy(network, requested);
    if (!proxy.ok()) {
        attempt.abandon();
        if (auto connection = attempt.link->take_connection()) tunnel::close_host_connection(*connection);
        co_return stage_failed(host, "bind_listener", std::move(proxy).error());
    }
    // Port, buffer size and URL are copied out here because the proxy itself is moved into the
    // listener task further down.
    const std::uint16_t port = proxy->port;
    const std::uint32_t send_buffer = proxy->send_buffer;

    // Saved only after every stage that can fail, so a failed attempt changes neither the default
    // port nor the recent hosts.
    persistence::save_default_port(port);
    persistence::record_recent_connection(host, request.pairing_code, port, std::nullopt);
    write_log_line("connect_ready host_node_id=" + host + " requested_port=" + std::to_string(requested) +
                   " port=" + std::to_string(port) + " tcp_send_buffer=" + std::to_string(send_buffer));

    const std::string proxy_url = proxy->url();
    // Filled in before the session is registered, so whoever finds the session sees it as
    // connected. The path monitor's and supervisor's sinks get this same record.
    mark_connected(*status, ConnectedSession{.proxy_url = proxy_url,
                                             .tcp_send_buffer = send_buffer,
                                             .port = port,
                                             .host_node_id = host,
                                             .saved_port = port});

    auto session = std::make_shared<TunnelSession>();
    session->status = status;
    session->stop = attempt.stop;
    // The listener runs on the network executor, like the endpoint; the monitor and supervisor run
    // on the connect's own.
    session->proxy_listener = TaskHandle::spawn(
        network, tunnel::run_proxy_listener(std::move(proxy).value(), attempt.link, *endpoint, attempt.stop));
    session->path_monitor = TaskHandle::spawn(
        executor, tunnel::run_path_monitor(attempt.link, path_change_sink(status, host), attempt.stop));
    session->supervisor = TaskHandle::spawn(
        executor, tunnel::run_supervisor(*endpoint, attempt.link, link_event_sink(status), attempt.stop));
    session->lan_beacon = attempt.lan_beacon;
    session->endpoint = *endpoint;
    session->link = attempt.link;
    controller.insert_session(host, std::move(session));

    // Only after insert_session: cleared earlier, a status read in between would find neither the
    // pending status nor the session.
    controller.clear_pending_status();
    co_return host;
}

asio::awaitable<Result<ViewerStatus>> connect_command(ViewerController& controller, Shell& shell,
                                                      ConnectRequest request, ConnectOptions options) {
    // Must be read before the attempt, which records the host itself; read afterwards, every
    // connected host would look known.
    const std::vector<std::string> known = recent_host_ids();
    auto host = co_await run_connect_workflow(controller, request, options);
    if (!host.ok()) {
        controller.clear_pending_status();
        write_log_line("connect_command_failed error=" + host.error().text());
        co_return std::move(host).error();
    }
    // The display name is applied only to a host without an earlier record, so a link to a known
    // host leaves its present name alone.
    const bool is_new = std::find(known.begin(), known.end(), *host) == known.end();
    if (is_new && request.display_name)
        (void)persistence::rename_recent_connection(*host, *request.display_name);
    if (request.auto_open) {
        // A window that does not open is no failed connect: the session stays up and the problem
        // becomes a warning on the status.
        if (auto opened = co_await open_remote_window_for_active_host(controller, shell, is_new);
            !opened.ok()) {
            controller.mark_status_warning(window_warning(opened.error()));
        }
    }
    co_return controller.current_status();
}

asio::awaitable<Result<ViewerStatus>> connect_recent_command(ViewerController& controller, Shell& shell,
                                                             std::string host_node_id,
                                                             ConnectOptions options) {
    auto credential = persistence::read_quick_connect_credential(host_node_id);
    if (!credential.ok()) co_return std::move(credential).error();
    // Asks for the port of the last connection again, and passes no display name, so nothing is
    // renamed.
    ConnectRequest request{.pairing_code = credential->pairingCode,
                           .preferred_port = credential->lastPort,
                           .auto_open = true,
                           .display_name = std::nullopt};
    co_return co_await connect_command(controller, shell, std::move(request), std::move(options));
}

asio::awaitable<Status> probe_viewer_connection(ViewerController& controller, std::string host_node_id) {
    auto session = controller.find_session(host_node_id);
    if (!session) co_return no_session_error();
    // The result goes straight back and the session's status record is not touched.
    co_return co_await tunnel::check_host_health(*session->link, session->endpoint);
}

asio::awaitable<Result<ViewerStatus>> check_viewer_connection(ViewerController& controller,
                                                              std::string host_node_id) {
    auto session = controller.find_session(host_node_id);
    if (!session) co_return no_session_error();
    if (auto healthy = co_await tunnel::check_host_health(*session->link, session->endpoint); !healthy.ok()) {
        co_return std::move(healthy).error();
    }
    // Reached only after a good check; a failed one returns its error and leaves the recorded
    // status as it was.
    mark_health_ok(*session->status);
    co_return session->status->snapshot();
}

}  // namespace orvik::session
