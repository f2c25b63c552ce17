// The controller without a host: idle status, the diagnosis of a host without session, and the
// diagnostics report it feeds.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/path_text.hpp"
#include "common/runtime.hpp"
#include "diagnostics/checks.hpp"
#include "diagnostics/report.hpp"
#include "persistence/config_file.hpp"
#include "persistence/preferences.hpp"
#include "session/connect_workflow.hpp"
#include "session/viewer_controller.hpp"
#include "support/async_run.hpp"
#include "support/temp_dir.hpp"

namespace orvik::session {
namespace {

// Gives each test a sandbox of its own for application data, so the log and the exported reports
// end up below sandbox_.app_dir() and one test's saved ports and recent connections do not reach
// the next.
class ControllerTest : public ::testing::Test {
protected:
    // As a fixture member it is built before the test body and destroyed after it, so it outlives
    // every controller a test creates.
    test::AppDataSandbox sandbox_;
};

TEST_F(ControllerTest, IdleStatusShowsFixedPortAndConfiguredSavedPort) {
    // Saved before the controller exists, so the test holds whether the port is read at
    // construction or at the query.
    persistence::save_default_port(9100);
    ViewerController controller;
    const auto s = controller.current_status();
    EXPECT_EQ(s.phase, Phase::idle);
    EXPECT_EQ(s.port, 8088);
    EXPECT_EQ(s.proxyUrl, "http://127.0.0.1:8088");
    EXPECT_EQ(s.savedPort, 9100);
    EXPECT_TRUE(controller.session_statuses().empty());
    // An unknown host gives an error, not an idle status.
    EXPECT_EQ(controller.session_status("abc").error().text(), "该主机当前没有活动连接");

    ViewerStatus pending = s;
    pending.phase = Phase::connecting;
    // With no session open, the pending status is what current_status reports until it is cleared;
    // then the idle one comes back.
    controller.set_pending_status(pending);
    EXPECT_EQ(controller.current_status().phase, Phase::connecting);
    controller.clear_pending_status();
    EXPECT_EQ(controller.current_status().phase, Phase::idle);

    controller.disconnect_all();  // empty registry: still logged
    const std::string log = test::read_file(sandbox_.app_dir() / "logs" / "viewer-ui.log");
    // The search starts at the bracket that closes the line's prefix, so whatever stands before it
    // is not pinned. The newline at the end makes sure nothing follows the last value.
    EXPECT_NE(log.find("] viewer_start version=0.1.8 quic_stream_recv=262144 quic_connection_recv=2097152 "
                       "browser_tcp_send=65536\n"),
              std::string::npos);
    EXPECT_NE(log.find("] disconnect_all count=0\n"), std::string::npos);
}

TEST_F(ControllerTest, DiagnosticsWithoutSessionIsOneFailedRow) {
    ViewerController controller;
    Runtime runtime(1);
    // The failed session lookup is passed in as it is. Its error text becomes the detail of the
    // single row, and no row from the probe follows.
    auto rows = test::run_on(
        runtime, diagnostics::run_viewer_diagnostics(controller.session_status("abc"), "abc", [&controller] {
            return probe_viewer_connection(controller, "abc");
        }));
    EXPECT_EQ(diagnostics::to_json(rows).dump(),
              R"([{"name":"Viewer 会话","status":"fail","detail":"该主机当前没有活动连接"}])");
}

TEST_F(ControllerTest, ReportLayoutIsByteExact) {
    ViewerController controller;
    const std::string report = diagnostics::diagnostics_report(kProductVersion, controller.current_status());
    // 13 is the length of "generatedAt: ", so at points to the first character of the value.
    const auto at = report.find("generatedAt: ") + 13;
    const std::string generated = report.substr(at, report.find("\nphase:") - at);
    EXPECT_EQ(generated.find_first_not_of("0123456789"), std::string::npos);
    // The time is cut out of the report and the config path is asked for, as both differ from run
    // to run. All other text is fixed, down to the "-" for an absent value and the missing newline
    // at the end.
    const std::string expected =
        "Orvik Viewer diagnostics\nversion: 0.1.8\ngeneratedAt: " + generated +
        "\nphase: idle\nphaseLabel: 未连接\nmessage: 等待用户输入配对码。\ndetail: \n"
        "port: 8088\nproxyUrl: http://127.0.0.1:8088\ntransportKind: -\n"
        "transportDetail: -\nhostNodeId: -\nerror: -\nconfigPath: " +
        persistence::config_path().value().string() +
        "\ndefaultPort: 8088\nipv4Only: false\nrecentConnections:\n-";
    EXPECT_EQ(report, expected);

    // Recorded a first, then b, and the report lists b first: newest on top. Ids of 64 characters
    // are shortened to their first 8 and last 6.
    persistence::record_recent_connection(std::string(64, 'a'), "", 9001, std::nullopt);
    persistence::record_recent_connection(std::string(64, 'b'), "", 9002, std::nullopt);
    // Id and port together pick the entry. Only a's transport changes, and a keeps its second
    // place, so an update does not count as a new connection.
    persistence::update_recent_transport(std::string(64, 'a'), 9001, "中继");
    const std::string with_recent =
        diagnostics::diagnostics_report(kProductVersion, controller.current_status());
    const auto tail = with_recent.substr(with_recent.find("recentConnections:\n"));
    const auto prefs = persistence::viewer_preferences();
    EXPECT_EQ(tail, "recentConnections:\n- bbbbbbbb...bbbbbb | port=9002 | connectedAt=" +
                        std::to_string(prefs.recentConnections[0].lastConnectedAt) +
                        " | transport=-\n- aaaaaaaa...aaaaaa | port=9001 | connectedAt=" +
                        std::to_string(prefs.recentConnections[1].lastConnectedAt) + " | transport=中继");

    auto path = diagnostics::export_diagnostics(kProductVersion, controller.current_status());
    ASSERT_TRUE(path.ok()) << path.error().text();
    const auto file = path_from_utf8(*path);  // the page's text: UTF-8 on every system
    ASSERT_TRUE(file);
    const std::string name = path_to_utf8(file->filename());
    EXPECT_TRUE(name.starts_with("orvik-viewer-diagnostics-"));
    EXPECT_TRUE(name.ends_with(".txt"));
    // The prefix is 25 characters long. From there on only digits may come until the four
    // characters of ".txt".
    EXPECT_EQ(name.find_first_not_of("0123456789", 25), name.size() - 4);
    // The first 40 characters are exactly the title line (25 with its newline) and the version
    // line (15). The comparison stops before generatedAt, which may differ between the two
    // reports.
    EXPECT_EQ(test::read_file(*file).substr(0, 40), with_recent.substr(0, 40));
}

TEST_F(ControllerTest, ExportFailsWhenTheFolderCannotBeMade) {
    ViewerController controller;
    // A plain file already has the folder's name, so the folder cannot be created on any platform.
    test::write_file(sandbox_.app_dir() / "diagnostics", "a file where the folder should be");
    auto path = diagnostics::export_diagnostics(kProductVersion, controller.current_status());
    ASSERT_FALSE(path.ok());
    // Only the start is compared, as the rest is the reason for the failure.
    EXPECT_TRUE(path.error().text().starts_with("创建诊断目录失败: ")) << path.error().text();
}

TEST_F(ControllerTest, EveryChangeOfTheSessionsIsToldAfterItIsMade) {
    ViewerController controller;
    std::vector<std::size_t> seen;  // how many sessions the listener found when told
    // The listener calls back into the controller, so it must be told at a point where
    // session_statuses can run and already shows the new state.
    controller.on_sessions_changed([&] { seen.push_back(controller.session_statuses().size()); });
    const auto session = [] {
        auto s = std::make_shared<TunnelSession>();
        s->status = std::make_shared<StatusRecord>(ViewerStatus{});
        return s;
    };
    controller.insert_session("host-a", session());
    controller.insert_session("host-b", session());
    controller.insert_session("host-b", session());  // the same host again replaces its session
    controller.disconnect_host("host-a");
    controller.disconnect_all();
    // Inserting host-b again gives one call that finds 2. Were the old session removed with a call
    // of its own, a 1 would appear between the two 2s.
    EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 2, 1, 0}));
}

}  // namespace
}  // namespace orvik::session
