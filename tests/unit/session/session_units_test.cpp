// Session-control pieces that need no host: invitation links, window addresses, controller basics,
// the diagnostics report.

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "diagnostics/checks.hpp"
#include "diagnostics/report.hpp"
#include "persistence/config_file.hpp"
#include "persistence/preferences.hpp"
#include "session/connect_workflow.hpp"
#include "session/invitation.hpp"
#include "session/remote_window.hpp"
#include "session/viewer_controller.hpp"
#include "support/async_run.hpp"
#include "support/temp_dir.hpp"

namespace orvik::session {
namespace {

// Shown for a link that is not in the expected shape, such as one with open in place of connect,
// or with no slashes after the scheme.
constexpr const char* kFormat = "邀请链接格式无效，请从 Orvik 邀请页面重新打开。";
// An empty query and a query of bare separators count as having no code, so they get this text and
// not the format one.
constexpr const char* kMissing = "邀请链接缺少连接信息。";
// OV2.abc, and OV1 without its dot, get this text: the link is well formed, but its code is not of
// a kind that is accepted.
constexpr const char* kBadCode = "邀请链接中的连接信息无效，请更新 Orvik Viewer 后重试。";

TEST(InvitationLink, Rules) {
    struct Case {
        std::string link;
        std::string code_or_error;
        std::optional<std::string> name;
        bool ok;
    };
    const std::string code = "OV1.eyJuIjoiIn0";
    const std::string name100(100, 'x');
    // A fragment does not count as query text, so #n=Lab gives no name. Empty pieces between
    // separators are skipped, but =x is a piece with an empty key and is refused. The size limit
    // includes the prefix: OV1. plus 4093 letters is 4097 bytes, one over 4096, while 4092 letters
    // just fit. The scheme matches in either case, and raw spaces or UTF-8 text in a name are kept
    // as they are.
    const Case cases[] = {
        {"orvik-viewer://connect?c=" + code, code, std::nullopt, true},
        {"orvik-viewer://connect/any/path?c=" + code + "&n=%20%20Lab%20A%20%20", code, "Lab A", true},
        {"orvik-viewer://connect?c=" + code + "&n=Lab+A", code, "Lab A", true},
        {"orvik-viewer://connect?n=%20&n=Second&c=" + code, code, "Second", true},
        {"orvik-viewer://connect?c=" + code + "&n=" + name100, code, std::string(64, 'x'), true},
        {"orvik-viewer://connect?c=" + code + "&n=%E3%80%80", code, std::nullopt, true},
        {"orvik-viewer://connect?c=" + code + "&n=A&n=B", kFormat, std::nullopt, false},
        {"orvik-viewer://open?c=" + code, kFormat, std::nullopt, false},
        {"other://connect?c=" + code, kFormat, std::nullopt, false},
        {"orvik-viewer://connect?code=" + code, kFormat, std::nullopt, false},
        {"orvik-viewer://connect?c=" + code + "&c=" + code, kFormat, std::nullopt, false},
        {"orvik-viewer://connect?x=1&c=" + code, kFormat, std::nullopt, false},
        {"orvik-viewer://connect", kMissing, std::nullopt, false},
        {"orvik-viewer://connect?n=Lab", kMissing, std::nullopt, false},
        {"orvik-viewer://connect?c=OV2.abc", kBadCode, std::nullopt, false},
        {"orvik-viewer://connect?c=OV1", kBadCode, std::nullopt, false},
        {"orvik-viewer://connect?c=OV1." + std::string(4093, 'A'), kBadCode, std::nullopt, false},
        // Form encoding: empty pieces are skipped, "+" is a space, a fragment is not part of the query.
        {"orvik-viewer://connect?c=" + code + "&", code, std::nullopt, true},
        {"orvik-viewer://connect?&&c=" + code + "&&n=Lab&", code, "Lab", true},
        {"orvik-viewer://connect?c=" + code + "#n=Lab", code, std::nullopt, true},
        {"orvik-viewer://connect?", kMissing, std::nullopt, false},
        {"orvik-viewer://connect?&", kMissing, std::nullopt, false},
        {"orvik-viewer://connect?c=" + code + "&=x", kFormat, std::nullopt, false},
        {"orvik-viewer://connect?c=OV1.%21%21%21", "OV1.!!!", std::nullopt, true},
        // What a browser hands over: raw spaces and non-ASCII text, the scheme in upper case.
        {"orvik-viewer://connect?c=" + code + "&n=Lab A", code, "Lab A", true},
        {"orvik-viewer://connect?c=" + code + "&n=显微镜 一号", code, "显微镜 一号", true},
        {"ORVIK-VIEWER://connect?c=" + code, code, std::nullopt, true},
        {"Orvik-Viewer://connect?c=" + code, code, std::nullopt, true},
        {"orvik-viewer:connect?c=" + code, kFormat, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_invitation_link(c.link);
        ASSERT_EQ(parsed.ok(), c.ok) << c.link;
        if (c.ok) {
            EXPECT_EQ(parsed->pairing_code, c.code_or_error) << c.link;
            EXPECT_EQ(parsed->display_name, c.name) << c.link;
        } else {
            EXPECT_EQ(parsed.error().text(), c.code_or_error) << c.link;
        }
    }
    // 4096 bytes is still accepted.
    EXPECT_TRUE(parse_invitation_link("orvik-viewer://connect?c=OV1." + std::string(4092, 'A')).ok());
}

TEST(InvitationLink, FailureMessageDependsOnPairingCodeErrors) {
    EXPECT_EQ(invitation_failure_message(Error("配对码内容无效", Error("x"))),
              "邀请链接格式无效，请向设备方重新索取邀请链接。");
    EXPECT_EQ(invitation_failure_message(Error("连接超时(主机可能离线或网络受限)")),
              "无法建立远程访问，请确认邀请尚未过期或被停止，并向设备方重新索取邀请链接。");
}

TEST(RemoteWindowAddress, FormEncodesAndQuotes) {
    const std::string id = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
    EXPECT_EQ(remote_page_address(id, true), "remote.html?hostNodeId=" + id + "&promptRecent=1");
    EXPECT_EQ(remote_page_address(id, false), "remote.html?hostNodeId=" + id + "&promptRecent=0");
    // A space becomes + and the characters * - . _ stay, while ~ and / are escaped and é is
    // escaped as its two UTF-8 bytes, C3 and A9.
    EXPECT_EQ(form_encode("a b*-._~/é"), "a+b*-._%7E%2F%C3%A9");
    EXPECT_EQ(js_string_literal("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
}

class ControllerTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so saved settings, recent connections and
    // logs do not carry over. The sandbox also outlives the controller, which is a local of the
    // test body.
    test::AppDataSandbox sandbox_;
};

TEST_F(ControllerTest, IdleStatusShowsFixedPortAndConfiguredSavedPort) {
    // Saved before the controller exists. The 9100 must show up as savedPort alone: port and
    // proxyUrl stay at 8088 while idle.
    persistence::save_default_port(9100);
    ViewerController controller;
    const auto s = controller.current_status();
    EXPECT_EQ(s.phase, "idle");
    EXPECT_EQ(s.port, 8088);
    EXPECT_EQ(s.proxyUrl, "http://127.0.0.1:8088");
    EXPECT_EQ(s.savedPort, 9100);
    EXPECT_TRUE(controller.session_statuses().empty());
    EXPECT_EQ(controller.session_status("abc").error().text(), "该主机当前没有活动连接");

    // A pending status takes the place of the idle one until it is cleared. It is a changed copy,
    // so s keeps its idle values.
    ViewerStatus pending = s;
    pending.phase = "connecting";
    controller.set_pending_status(pending);
    EXPECT_EQ(controller.current_status().phase, "connecting");
    controller.clear_pending_status();
    EXPECT_EQ(controller.current_status().phase, "idle");

    controller.disconnect_all();  // empty registry: still logged
    const std::string log = test::read_file(sandbox_.app_dir() / "logs" / "viewer-ui.log");
    // The search starts at the closing bracket, which leaves open what stands before it, and ends
    // with the newline, so an extra field at the end would fail.
    EXPECT_NE(log.find("] viewer_start version=0.1.8 quic_stream_recv=262144 quic_connection_recv=2097152 "
                       "browser_tcp_send=65536\n"),
              std::string::npos);
    EXPECT_NE(log.find("] disconnect_all count=0\n"), std::string::npos);
}

TEST_F(ControllerTest, DiagnosticsWithoutSessionIsOneFailedRow) {
    ViewerController controller;
    Runtime runtime(1);
    // The probe holds the controller by reference, which works because run_on hands back the rows
    // while the controller is still in scope. The row's detail is the same text session_status
    // gives for a host with no session.
    auto rows = test::run_on(runtime, diagnostics::run_viewer_diagnostics(std::nullopt, "abc", [&controller] {
                                 return probe_viewer_connection(controller, "abc");
                             }));
    EXPECT_EQ(diagnostics::to_json(rows).dump(),
              R"([{"name":"Viewer 会话","status":"fail","detail":"该主机当前没有活动连接"}])");
}

TEST_F(ControllerTest, ReportLayoutIsByteExact) {
    ViewerController controller;
    const std::string report = diagnostics::diagnostics_report(kProductVersion, controller.current_status());
    // 13 is the length of the label with its colon and space, so at points to the first digit of
    // the time.
    const auto at = report.find("generatedAt: ") + 13;
    const std::string generated = report.substr(at, report.find("\nphase:") - at);
    EXPECT_EQ(generated.find_first_not_of("0123456789"), std::string::npos);
    // The time is taken from the report and put back into the expected text, so the rest can be
    // compared byte for byte. With no recent connections the report ends in a lone dash and no
    // newline.
    const std::string expected =
        "Orvik Viewer diagnostics\nversion: 0.1.8\ngeneratedAt: " + generated +
        "\nphase: idle\nphaseLabel: 未连接\nmessage: 等待用户输入配对码。\ndetail: \n"
        "port: 8088\nproxyUrl: http://127.0.0.1:8088\ntransportKind: -\n"
        "transportDetail: -\nhostNodeId: -\nerror: -\nconfigPath: " +
        persistence::config_path().value().string() +
        "\ndefaultPort: 8088\nipv4Only: false\nrecentConnections:\n-";
    EXPECT_EQ(report, expected);

    persistence::record_recent_connection(std::string(64, 'a'), "", 9001, std::nullopt);
    persistence::record_recent_connection(std::string(64, 'b'), "", 9002, std::nullopt);
    // Updating the transport must not move the entry: a stays below b, which was recorded later.
    persistence::update_recent_transport(std::string(64, 'a'), 9001, "中继");
    const std::string with_recent =
        diagnostics::diagnostics_report(kProductVersion, controller.current_status());
    const auto tail = with_recent.substr(with_recent.find("recentConnections:\n"));
    const auto prefs = persistence::viewer_preferences();
    // Ids are shortened to their first 8 and last 6 characters, the newest entry comes first, and
    // a connection with no recorded transport shows a dash.
    EXPECT_EQ(tail, "recentConnections:\n- bbbbbbbb...bbbbbb | port=9002 | connectedAt=" +
                        std::to_string(prefs.recentConnections[0].lastConnectedAt) +
                        " | transport=-\n- aaaaaaaa...aaaaaa | port=9001 | connectedAt=" +
                        std::to_string(prefs.recentConnections[1].lastConnectedAt) + " | transport=中继");

    auto path = diagnostics::export_diagnostics(kProductVersion, controller.current_status());
    ASSERT_TRUE(path.ok()) << path.error().text();
    const std::string name = std::filesystem::path(*path).filename().string();
    EXPECT_TRUE(name.starts_with("orvik-viewer-diagnostics-"));
    EXPECT_TRUE(name.ends_with(".txt"));
    // 25 is the length of the name's prefix, so what follows must be digits up to the dot of .txt,
    // four characters from the end.
    EXPECT_EQ(name.find_first_not_of("0123456789", 25), name.size() - 4);
    // The first 40 bytes are the title line (25) and the version line (15). The comparison stops
    // there because generatedAt comes next and may differ between the two reports.
    EXPECT_EQ(test::read_file(*path).substr(0, 40), with_recent.substr(0, 40));
}

TEST_F(ControllerTest, ExportFailsWhenTheFolderCannotBeMade) {
    ViewerController controller;
    // A plain file under the folder's name makes creating the folder fail without any change of
    // permissions.
    test::write_file(sandbox_.app_dir() / "diagnostics", "a file where the folder should be");
    auto path = diagnostics::export_diagnostics(kProductVersion, controller.current_status());
    ASSERT_FALSE(path.ok());
    EXPECT_TRUE(path.error().text().starts_with("创建诊断目录失败: ")) << path.error().text();
}

}  // namespace
}  // namespace orvik::session
