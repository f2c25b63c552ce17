// Sessions end to end: connect workflow, registry, supervisor, remote window, diagnostics.

#include <gtest/gtest.h>

#include <algorithm>

#include "diagnostics/checks.hpp"
#include "persistence/config_file.hpp"
#include "persistence/preferences.hpp"
#include "session/connect_workflow.hpp"
#include "session/invitation.hpp"
#include "session/remote_window.hpp"
#include "session_fixture.hpp"
#include "support/port_range.hpp"
#include "tunnel/local_proxy.hpp"
#include "tunnel/pairing_code.hpp"

namespace orvik::test {
namespace {

// Runs whole sessions of one viewer controller against real host processes and judges them by the
// controller's statuses, the recorded shell calls, the event log and the stored preferences.
// connect() blocks until the attempt has ended, so its result can be checked at once, while
// losses, reconnects and path changes come later and are polled for. A host must be announced
// before the viewer can find it by address; only the relay test holds this back on purpose. Log
// checks compare positions in the list of texts, so they prove the order of events as well as
// their presence.
class SessionTest : public SessionFixture {};

// Index of the first log text starting with `prefix` at or after `from`, or npos.
std::size_t find_from(const std::vector<std::string>& texts, const std::string& prefix,
                      std::size_t from = 0) {
    // Only the start of a text has to match, so callers can leave off a changing tail such as an
    // error message. With `from` at or past the end the loop does not run and the result is npos.
    for (std::size_t i = from; i < texts.size(); ++i) {
        if (texts[i].starts_with(prefix)) return i;
    }
    // npos is the largest size_t, so a missing entry compares as later than any real index. The
    // disconnect test relies on this; a test that needs the entry must rule out npos before
    // comparing.
    return std::string::npos;
}

// The proxy's whole candidate range stays free: a test may expect the port after the first.
std::uint16_t free_port_range() {
    // The qualifier matters: an unqualified name would be looked up here first and find this
    // function without parameters instead of the one that takes a count.
    return test::free_port_range(tunnel::kProxyPortCandidates);
}

// Sessions to different hosts live side by side and the latest one connected is active. Connecting
// b leaves a's session in place, which is what makes the fallback possible.
TEST_F(SessionTest, SecondHostBecomesActiveAndDisconnectingItFallsBackToTheFirst) {
    HostFixture a, b;
    announce(a);
    announce(b);
    auto first = connect(a.pairing_code(), free_port_range());
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ(first->phase, session::Phase::connected);
    EXPECT_EQ(first->hostNodeId, a.node_id());
    auto second = connect(b.pairing_code(), free_port_range());
    ASSERT_TRUE(second.ok()) << second.error().text();
    EXPECT_EQ(controller_.active_host(), b.node_id());
    EXPECT_EQ(controller_.session_statuses().size(), 2u);

    // b is the active host, so removing it has to move the active role to a. Removing a as well
    // leaves no active host, and the current status goes back to idle.
    controller_.disconnect_host(b.node_id());
    EXPECT_EQ(controller_.active_host(), a.node_id());
    EXPECT_EQ(controller_.current_status().hostNodeId, a.node_id());
    controller_.disconnect_host(a.node_id());
    EXPECT_FALSE(controller_.active_host());
    EXPECT_EQ(controller_.current_status().phase, session::Phase::idle);
}

// Neither connect names a port, so the saved default decides. With base 40000 the first session
// gets 40000; the second finds that taken and gets 40001, and only then is the first one dropped.
TEST_F(SessionTest, SameHostTwiceReplacesTheSessionOnTheNextPort) {
    HostFixture host;
    announce(host);
    const std::uint16_t base = free_port_range();
    persistence::save_default_port(base);

    ASSERT_TRUE(connect(host.pairing_code()).ok());
    EXPECT_EQ(controller_.current_status().port, base);
    auto again = connect(host.pairing_code());
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(again->port, base + 1);  // the old session still held `base` while the new one bound
    EXPECT_EQ(controller_.session_statuses().size(), 1u);
    // The saved default follows the port that was really bound, not the one first asked for.
    EXPECT_EQ(persistence::load_config().port, base + 1);
    // The host was told why the old connection ended.
    EXPECT_TRUE(host.process().wait_for_stderr("viewer disconnect", std::chrono::seconds(5)))
        << host.process().stderr_text();

    const auto prefs = persistence::viewer_preferences();
    // Both connects went to the same host, so they share one recent entry, and its lastPort is
    // that of the second session.
    ASSERT_EQ(prefs.recentConnections.size(), 1u);
    EXPECT_TRUE(prefs.recentConnections[0].quickConnectAvailable);
    EXPECT_EQ(prefs.recentConnections[0].lastPort, base + 1);
}

TEST_F(SessionTest, RefusedCredentialFailsAtTheHealthCheckStage) {
    HostFixture host;
    announce(host);
    auto payload = tunnel::parse_pairing_code(host.pairing_code()).value();
    // Only the credential is changed and the code is encoded again, so it still parses and still
    // leads to the real host. The refusal therefore comes from the host itself, after the
    // transport is up.
    payload.t = "wrong-credential";
    auto result = connect(tunnel::encode_pairing_code(payload).value(), free_port_range());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "主机拒绝了访问(配对码无效/已吊销/已过期)");

    // One refusal leaves three entries, from the innermost layer outwards: the refused credential,
    // the failed stage of the workflow, then the failed command.
    const auto texts = log_texts();
    const std::string id = host.node_id();
    const auto failed_auth = find_from(texts, "auth_failed host_node_id=" + id);
    const auto failed_stage =
        find_from(texts, "connect_failed host_node_id=" + id + " stage=health_check error=主机拒绝了访问");
    const auto failed_command =
        find_from(texts, "connect_command_failed error=主机拒绝了访问(配对码无效/已吊销/已过期)");
    // These checks must come before the order checks: a missing last entry would be npos, and
    // `failed_stage < npos` would pass.
    ASSERT_NE(failed_auth, std::string::npos);
    ASSERT_NE(failed_stage, std::string::npos);
    ASSERT_NE(failed_command, std::string::npos);
    EXPECT_LT(failed_auth, failed_stage);
    EXPECT_LT(failed_stage, failed_command);
    EXPECT_TRUE(controller_.session_statuses().empty());
    EXPECT_EQ(controller_.current_status().phase, session::Phase::idle);  // pending status cleared
}

// A code that cannot be parsed is turned down before it can touch the registry, so the session
// made just before stays active.
TEST_F(SessionTest, MalformedCodeIsRejectedAndLeavesTheActiveHost) {
    HostFixture host;
    announce(host);
    ASSERT_TRUE(connect(host.pairing_code(), free_port_range()).ok());
    // The lower-case start is enough to fail: the prefix is compared with case.
    auto bad = connect("ov1.lowercase");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "配对码格式错误(应以 OV1. 开头)");
    EXPECT_NE(find_from(log_texts(),
                        "connect_rejected reason=pairing_code_invalid error=配对码格式错误(应以 OV1. 开头)"),
              std::string::npos);
    EXPECT_EQ(controller_.active_host(), host.node_id());
}

TEST_F(SessionTest, HostDownForTenSecondsIsReconnectedAutomatically) {
    HostFixture host;
    announce(host);
    ASSERT_TRUE(connect(host.pairing_code(), free_port_range()).ok());
    const std::string id = host.node_id();

    host.kill();
    // A killed host is noticed within the idle timeout; then every attempt fails until it is back.
    ASSERT_TRUE(wait_status(
        id, [](const auto& s) { return s.phase == session::Phase::reconnecting; }, std::chrono::seconds(30)));
    // The phase alone cannot show that an attempt has failed, since it is already reconnecting
    // during the first wait. The detail text together with an error can.
    ASSERT_TRUE(wait_status(
        id, [](const auto& s) { return s.detail.starts_with("恢复连接失败：") && s.error.has_value(); },
        std::chrono::seconds(60)));
    // A failed attempt does not end the session; it stays in reconnecting and tries again.
    EXPECT_EQ(controller_.session_status(id)->phase, session::Phase::reconnecting);
    // The outage spans a failed attempt and the wait after it: the host comes back while the
    // next attempt runs, as the log shows, rather than after a fixed time.
    ASSERT_TRUE(eventually(
        [&] {
            // Both searches use one snapshot, so their indices belong together. The second starts
            // at the failure; otherwise the start entry of the first connect would satisfy it at
            // once.
            const auto texts = log_texts();
            const auto failed = find_from(texts, "reconnect_failed host_node_id=" + id);
            return failed != std::string::npos &&
                   find_from(texts, "transport_connect_start host_node_id=" + id, failed) !=
                       std::string::npos;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(controller_.session_status(id)->phase, session::Phase::reconnecting);
    // The beacon text was fixed when the host was announced and has been sent all through the
    // outage, so it is right again only because the host returns with the same key and port.
    host.start();

    ASSERT_TRUE(wait_status(
        id, [](const auto& s) { return s.phase == session::Phase::connected; }, std::chrono::seconds(60)));
    const auto s = controller_.session_status(id).value();
    // Successful recoveries are counted, not attempts: at least one attempt failed here and the
    // count is still 1.
    EXPECT_EQ(s.reconnectCount, 1u);
    EXPECT_EQ(s.message, "远程访问已恢复。");
    EXPECT_EQ(s.detail, "远程连接已自动恢复，可以继续使用。");
    EXPECT_FALSE(s.error);
    const auto texts = log_texts();
    EXPECT_NE(find_from(texts, "connection_lost host_node_id=" + id + " action=reconnect"),
              std::string::npos);
    EXPECT_NE(find_from(texts, "reconnect_failed host_node_id=" + id + " error="), std::string::npos);
    EXPECT_NE(find_from(texts, "connection_restored host_node_id=" + id + " reconnect_count=1"),
              std::string::npos);
}

TEST_F(SessionTest, RestartedHostIsNoticedAtOnce) {
    HostFixture host;
    announce(host);
    ASSERT_TRUE(connect(host.pairing_code(), free_port_range()).ok());
    host.kill();
    host.start();  // same key: it answers the old connection's packets with a stateless reset
    // The clock starts once start() has returned, so the host's own start-up is not charged to the
    // viewer.
    const auto started = std::chrono::steady_clock::now();
    // Polling can miss a short reconnecting phase, so a recovery that has already been counted is
    // accepted as proof of the loss too.
    ASSERT_TRUE(wait_status(
        host.node_id(),
        [](const auto& s) { return s.phase == session::Phase::reconnecting || s.reconnectCount > 0; },
        std::chrono::seconds(30)));
    // This is the real claim of the test; the 30 s above only bound the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
    EXPECT_TRUE(wait_status(
        host.node_id(),
        [](const auto& s) { return s.phase == session::Phase::connected && s.reconnectCount == 1; },
        std::chrono::seconds(30)));
}

TEST_F(SessionTest, DisconnectDuringTheReconnectWaitStopsTheSupervisor) {
    HostFixture host;
    announce(host);
    ASSERT_TRUE(connect(host.pairing_code(), free_port_range()).ok());
    host.kill();
    host.start();  // fast loss through the reset, then a 3 s wait before the first attempt
    ASSERT_TRUE(wait_status(
        host.node_id(), [](const auto& s) { return s.phase == session::Phase::reconnecting; },
        std::chrono::seconds(30)));
    // Marks the end of the log so far. The first connect wrote its own transport_connect_start,
    // which would otherwise be found and fail the check below. The disconnect has to fall within
    // the 3 s wait, before an attempt starts.
    const auto before = log_texts().size();
    controller_.disconnect_host(host.node_id());
    // The supervisor's end is in the log; nothing it started may come before it.
    const std::string stopped = "supervisor_stopped host_node_id=" + host.node_id();
    // The result is not needed: if the entry never comes, the ASSERT_NE below fails.
    eventually([&] { return find_from(log_texts(), stopped, before) != std::string::npos; },
               std::chrono::seconds(10));
    const auto texts = log_texts();
    const auto end = find_from(texts, stopped, before);
    ASSERT_NE(end, std::string::npos);
    // Passes when the entry is absent, since npos is greater than `end`, and also when it comes
    // after the supervisor's end.
    EXPECT_GT(find_from(texts, "transport_connect_start", before), end);
    EXPECT_GT(find_from(texts, "connection_restored", before), end);
}

TEST_F(SessionTest, RemoteWindowIsCreatedOnceThenNavigated) {
    HostFixture a, b;
    announce(a);
    announce(b);
    ASSERT_TRUE(connect(a.pairing_code(), free_port_range()).ok());
    ASSERT_TRUE(connect(b.pairing_code(), free_port_range()).ok());
    const auto calls = shell_.calls();
    // Guards the indexing below. The first connect makes one call, the create; the second makes
    // four, as the window now exists: navigate, unminimize, show, focus. That is indices 0 to 4,
    // so the third connect starts at 5.
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls[0], "create remote remote.html?hostNodeId=" + a.node_id() +
                            "&promptRecent=1 Orvik Viewer - " + a.node_id().substr(0, 8) + "..." +
                            a.node_id().substr(58) + " 1440x960");
    EXPECT_EQ(calls[1], "eval remote window.location.replace(\"remote.html?hostNodeId=" + b.node_id() +
                            "&promptRecent=1\");");
    EXPECT_EQ(calls[2], "unminimize remote");
    EXPECT_EQ(calls[3], "show remote");
    EXPECT_EQ(calls[4], "focus remote");

    // A host already in the recent list is not new: no prompt.
    ASSERT_TRUE(connect(a.pairing_code(), free_port_range()).ok());
    EXPECT_EQ(shell_.calls()[5], "eval remote window.location.replace(\"remote.html?hostNodeId=" +
                                     a.node_id() + "&promptRecent=0\");");
}

TEST_F(SessionTest, DiagnosticsOfALiveSessionHasFiveRows) {
    HostFixture host;
    announce(host);
    ASSERT_TRUE(connect(host.pairing_code(), free_port_range()).ok());
    // A diagnosis writes nothing and changes no status: its probe is no health check of record.
    controller_.find_session(host.node_id())->status->update([](session::ViewerStatus& s) {
        s.lastHealthCheck = 1;
        s.error = "earlier fault";
    });
    auto rows = run_on(runtime_,
                       diagnostics::run_viewer_diagnostics(
                           controller_.session_status(host.node_id()).value(), host.node_id(), [this, &host] {
                               return session::probe_viewer_connection(controller_, host.node_id());
                           }));
    ASSERT_EQ(rows.size(), 5u);
    const auto s = controller_.session_status(host.node_id()).value();
    EXPECT_EQ(s.lastHealthCheck, 1u);
    EXPECT_EQ(s.error, "earlier fault");
    EXPECT_EQ(rows[0].status, "ok");
    EXPECT_EQ(rows[1].detail, *s.proxyUrl);
    EXPECT_EQ(rows[2].detail, "主机标识 " + host.node_id().substr(0, 8) + "..." + host.node_id().substr(58));
    EXPECT_EQ(rows[3].name, "传输路径");
    EXPECT_EQ(rows[4].name, "远程网关");
    EXPECT_EQ(rows[4].status, "ok");
    EXPECT_EQ(rows[4].detail, "访问凭据有效，远程显微镜响应正常");
}

TEST_F(SessionTest, PathMonitorReportsTheDirectPath) {
    HostFixture host;
    announce(host);
    ASSERT_TRUE(connect(host.pairing_code(), free_port_range()).ok());
    const std::string expected = "127.0.0.1:" + std::to_string(host.address().port());
    // connect() can return before any path has been reported, so transportKind may still be empty
    // here and has to be waited for.
    ASSERT_TRUE(wait_status(
        host.node_id(), [](const auto& s) { return s.transportKind.has_value(); }, std::chrono::seconds(15)));
    const auto s = controller_.session_status(host.node_id()).value();
    EXPECT_EQ(s.transportKind, "P2P 直连");
    EXPECT_EQ(s.transportDetail, expected);
    EXPECT_NE(find_from(log_texts(), "transport_path host_node_id=" + host.node_id() + " path=P2P 直连 (" +
                                         expected + ")"),
              std::string::npos);
    EXPECT_EQ(persistence::viewer_preferences().recentConnections.at(0).lastTransportKind, "P2P 直连");
}

TEST_F(SessionTest, RelayPathFirstThenDirectOnceTheHostIsFound) {
    const std::string relay_port = std::to_string(free_tcp_port());
    ChildProcess relay({ORVIK_RELAY_BIN, "--listen", "127.0.0.1:" + relay_port},
                       {.env = {}, .label = "relay"});
    // The host below is given the relay's address at start, so the relay must be listening by
    // then.
    ASSERT_TRUE(relay.wait_for_line("listen ", std::chrono::seconds(10)));
    const std::string url = "http://127.0.0.1:" + relay_port;
    // Neither side offers an address and no beacon is heard yet: the relay is the only way.
    HostFixture host(
        HostOptions{.gateway = "", .extra_args = {"--relay", url, "--no-candidates", "--no-observed"}});
    // An empty list replaces the loopback address set by the fixture. Both settings must be
    // changed before connect(), which takes its copy of the options through next_options().
    options_.paths.candidate_addresses = std::vector<boost::asio::ip::address>{};
    options_.paths.offer_observed_address = false;

    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(connect(host.pairing_code(), free_port_range()).ok());
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The time is recorded and printed only; no limit is set on it.
    RecordProperty("relay_connect_ms", static_cast<int>(took.count()));
    std::printf("connected through the relay in %lld ms\n", static_cast<long long>(took.count()));

    // Builds a check for wait_status. An empty transportKind equals no text, so the wait goes on
    // until a path has been reported.
    const auto kind_is = [](const char* kind) {
        return [kind](const session::ViewerStatus& s) { return s.transportKind == kind; };
    };
    ASSERT_TRUE(wait_status(host.node_id(), kind_is("中继"), std::chrono::seconds(15)));
    EXPECT_EQ(controller_.session_status(host.node_id()).value().transportDetail, url);
    EXPECT_EQ(persistence::viewer_preferences().recentConnections.at(0).lastTransportKind, "中继");

    // The host's beacon now tells the viewer a direct address; once it answers, the path moves.
    announce(host);
    ASSERT_TRUE(wait_status(host.node_id(), kind_is("P2P 直连"), std::chrono::seconds(15)));
    const std::string direct = "127.0.0.1:" + std::to_string(host.address().port());
    EXPECT_EQ(controller_.session_status(host.node_id()).value().transportDetail, direct);
    EXPECT_EQ(persistence::viewer_preferences().recentConnections.at(0).lastTransportKind, "P2P 直连");

    // Collects every path entry for this host. Comparing the whole list shows that the path moved
    // exactly once, from relay to direct, with no repeated report and no step back.
    std::vector<std::string> paths;
    for (const auto& text : log_texts()) {
        if (text.starts_with("transport_path host_node_id=" + host.node_id())) paths.push_back(text);
    }
    const std::string prefix = "transport_path host_node_id=" + host.node_id() + " path=";
    EXPECT_EQ(paths, (std::vector<std::string>{prefix + "中继 (" + url + ")",
                                               prefix + "P2P 直连 (" + direct + ")"}));
}

TEST_F(SessionTest, InvitationLinkConnectsAndNamesANewHost) {
    HostFixture host;
    announce(host);
    // The call below takes no port, so the free range is handed over as the saved default.
    persistence::save_default_port(free_port_range());
    // The name in the link decodes to " Bench A ". It is stored as "Bench A": the outer spaces are
    // dropped and the inner one is kept.
    session::handle_invitation_link(runtime_.executor(), controller_, shell_,
                                    host.invite() + "&n=%20Bench%20A%20", next_options());
    // Read straight after the call, without waiting: bringing up the main window and the start
    // event are done before handle_invitation_link returns, while the connect itself goes on in
    // the runtime.
    const auto calls = shell_.calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0], "unminimize main");
    EXPECT_EQ(calls[3], "emit viewer-deep-link-start null");
    // The name is applied after the record is made and before the remote window opens: the window
    // is the sign that the invitation has done its work.
    ASSERT_TRUE(shell_.wait_for_call("create remote", std::chrono::seconds(30)));
    EXPECT_EQ(persistence::viewer_preferences().recentConnections.at(0).displayName, "Bench A");

    session::handle_invitation_link(runtime_.executor(), controller_, shell_, "orvik-viewer://connect?code=x",
                                    next_options());
    // The shell records payloads as dumped JSON, hence the quotes around the message here and the
    // bare null of the start event. A bad link is reported before the call returns.
    EXPECT_EQ(shell_.calls().back(),
              "emit viewer-deep-link-error \"邀请链接格式无效，请从 Orvik 邀请页面重新打开。\"");
}

}  // namespace
}  // namespace orvik::test
