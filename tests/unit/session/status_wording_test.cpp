// The words of a host's status: what each reported event makes of a record, and the path texts.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "session/status_wording.hpp"

namespace orvik::session {
namespace {

using tunnel::LinkEvent;

// The tests pass this id in and later compare it only with the record's own earlier value, so no
// expected text repeats it.
const std::string kId = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";

TEST(ViewerStatusJson, ThirteenKeysInOrderWithNullForAbsent) {
    // The argument ends up in savedPort alone. The dump below shows 9000 there, while port and
    // proxyUrl keep the fixed 8088.
    const Json j = to_json(idle_status(9000));
    std::vector<std::string> keys;
    for (const auto& item : j.items()) keys.push_back(item.key());
    // The keys are not in alphabetical order, so this holds only while Json keeps the order of
    // insertion. A key added, moved or renamed in to_json must be changed here and in the dump
    // below.
    EXPECT_EQ(keys, (std::vector<std::string>{"phase", "phaseLabel", "message", "detail", "port", "proxyUrl",
                                              "transportKind", "transportDetail", "hostNodeId", "error",
                                              "savedPort", "reconnectCount", "lastHealthCheck"}));
    // Absent optionals are written as null and keep their key, while an empty detail stays an
    // empty string. A reader can therefore count on the same keys in any state.
    EXPECT_EQ(
        j.dump(),
        R"({"phase":"idle","phaseLabel":"未连接","message":"等待用户输入配对码。","detail":"","port":8088,)"
        R"("proxyUrl":"http://127.0.0.1:8088","transportKind":null,"transportDetail":null,"hostNodeId":null,)"
        R"("error":null,"savedPort":9000,"reconnectCount":0,"lastHealthCheck":null})");
}

TEST(StatusSetters, ConnectedResetsCountsAndWarningsAppend) {
    StatusRecord record(idle_status(8088));
    // Old values are planted first. On a fresh record a count of 0 and a missing error would prove
    // nothing about mark_connected clearing them.
    record.update([](ViewerStatus& s) {
        s.reconnectCount = 5;
        s.error = "old";
        s.transportKind = "中继";
    });
    mark_connected(record, ConnectedSession{.proxy_url = "http://127.0.0.1:9001",
                                            .tcp_send_buffer = 65536,
                                            .port = 9001,
                                            .host_node_id = kId,
                                            .saved_port = 9001});
    ViewerStatus s = record.snapshot();
    EXPECT_EQ(s.phase, Phase::connected);
    EXPECT_EQ(s.detail, "本地代理已监听 http://127.0.0.1:9001，tcp_send_buffer=65536");
    EXPECT_EQ(s.reconnectCount, 0u);
    EXPECT_FALSE(s.error);
    EXPECT_EQ(s.transportKind, "中继");  // left as it was
    ASSERT_TRUE(s.lastHealthCheck);

    // The warning is joined to the existing detail with a full-width semicolon and also stored in
    // error, so the address of the proxy stays readable.
    apply_status_warning(record, "T");
    // s is a copy taken earlier, so it has to be fetched again to see the warning.
    s = record.snapshot();
    EXPECT_EQ(s.detail, "本地代理已监听 http://127.0.0.1:9001，tcp_send_buffer=65536；T");
    EXPECT_EQ(s.error, "T");

    // With no detail to append to, the text stands alone without a leading separator. The phase
    // still moves from idle to connected, so a warning counts as news about a working session.
    StatusRecord empty(idle_status(8088));
    apply_status_warning(empty, "T");
    EXPECT_EQ(empty.snapshot().detail, "T");
    EXPECT_EQ(empty.snapshot().phase, Phase::connected);
}

// Every change a session's status goes through, from one and the same connected record: the four words
// it leaves and the fields around them. Fields a change does not list are checked to stay as they were.
TEST(StatusWording, EachChangeLeavesItsWords) {
    struct Case {
        const char* what;
        // A plain function pointer takes only lambdas that capture nothing, so each case builds
        // its own event inside its body.
        void (*apply)(StatusRecord&);
        const char* phase;
        const char* label;
        const char* message;
        std::string detail;
        std::optional<std::string> error;
        // The count expected after the change, not a difference. The record starts from 3.
        std::uint32_t reconnect_count;
        // The time is cleared before each change, so true means that the change itself set it.
        bool health_time_set;
    };
    const std::string ready_detail = "本地代理已监听 http://127.0.0.1:9001，tcp_send_buffer=65536";
    const Case cases[] = {
        {"connecting", [](StatusRecord& r) { mark_connecting(r); }, "connecting", "正在连接",
         "正在建立加密通道...", "请稍候，正在连接显微镜主机。", std::nullopt, 3, false},
        {"lost",
         [](StatusRecord& r) {
             apply_link_event(r,
                              LinkEvent{.kind = LinkEvent::Kind::lost, .failure = {}, .reconnect_count = 3});
         },
         "reconnecting", "正在恢复连接", "远程连接已中断，正在自动恢复。", "正在重新连接远程显微镜，请稍候。",
         std::nullopt, 3, false},
        {"attempt failed",
         [](StatusRecord& r) {
             // The failure text is placed inside the detail and also stored bare in error. The
             // phase and message expected here are those of the starting record, since this event
             // leaves both alone.
             apply_link_event(r, LinkEvent{.kind = LinkEvent::Kind::attempt_failed,
                                           .failure = "连接主机失败",
                                           .reconnect_count = 3});
         },
         "connected", "已连接", "远程访问已就绪。", "恢复连接失败：连接主机失败，将继续重试。",
         "连接主机失败", 3, false},
        {"restored",
         [](StatusRecord& r) {
             apply_link_event(
                 r, LinkEvent{.kind = LinkEvent::Kind::restored, .failure = {}, .reconnect_count = 4});
         },
         "connected", "已连接", "远程访问已恢复。", "远程连接已自动恢复，可以继续使用。", std::nullopt, 4,
         true},
        {"restored at the ceiling",
         [](StatusRecord& r) {
             // The record holds 3 and ends at the largest value, so the count is taken from the
             // event as given. Adding one to it on the way would wrap to 0.
             apply_link_event(r, LinkEvent{.kind = LinkEvent::Kind::restored,
                                           .failure = {},
                                           .reconnect_count = std::numeric_limits<std::uint32_t>::max()});
         },
         "connected", "已连接", "远程访问已恢复。", "远程连接已自动恢复，可以继续使用。", std::nullopt,
         std::numeric_limits<std::uint32_t>::max(), true},
        {"warning", [](StatusRecord& r) { apply_status_warning(r, "W"); }, "connected", "已连接",
         "远程访问已就绪。", ready_detail + "；W", "W", 3, false},
        {"health ok", [](StatusRecord& r) { mark_health_ok(r); }, "connected", "已连接", "远程访问已就绪。",
         ready_detail, std::nullopt, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StatusRecord record(idle_status(8088));
        // The saved port differs from the listening port, so a change that copied one over the
        // other would show in the comparisons below.
        mark_connected(record, ConnectedSession{.proxy_url = "http://127.0.0.1:9001",
                                                .tcp_send_buffer = 65536,
                                                .port = 9001,
                                                .host_node_id = kId,
                                                .saved_port = 9002});
        // This has to follow mark_connected, which resets the count and the error and sets the
        // health time. With "earlier" planted, a case expecting no error proves that its change
        // cleared it.
        record.update([](ViewerStatus& s) {
            s.reconnectCount = 3;
            s.error = "earlier";
            s.lastHealthCheck.reset();
            s.transportKind = "中继";
            s.transportDetail = "https://relay.example/";
        });
        // Taken after the planting and before the change, so the comparisons further down cover
        // just what the change did.
        const ViewerStatus before = record.snapshot();
        c.apply(record);
        const ViewerStatus s = record.snapshot();

        EXPECT_EQ(phase_name(s.phase), c.phase);
        EXPECT_EQ(s.phaseLabel, c.label);
        EXPECT_EQ(s.message, c.message);
        EXPECT_EQ(s.detail, c.detail);
        // A failed attempt changes only detail and error: the earlier error is what it replaces.
        EXPECT_EQ(s.error, c.error);
        EXPECT_EQ(s.reconnectCount, c.reconnect_count);
        EXPECT_EQ(s.lastHealthCheck.has_value(), c.health_time_set);
        EXPECT_EQ(s.port, before.port);
        EXPECT_EQ(s.proxyUrl, before.proxyUrl);
        EXPECT_EQ(s.hostNodeId, before.hostNodeId);
        EXPECT_EQ(s.savedPort, before.savedPort);
        EXPECT_EQ(s.transportKind, before.transportKind);
        EXPECT_EQ(s.transportDetail, before.transportDetail);
    }
}

TEST(PathClassification, TextsPerKind) {
    using tunnel::classify_path;
    // A PathInfo nobody has filled in reads as a path not yet established.
    transport::PathInfo none;
    EXPECT_EQ(path_text(classify_path(none)), "未知(路径尚未建立)");

    transport::PathInfo direct;
    direct.kind = transport::PathInfo::Kind::Direct;
    direct.remote = {boost::asio::ip::make_address("192.0.2.7"), 4433};
    EXPECT_EQ(path_text(classify_path(direct)), "P2P 直连 (192.0.2.7:4433)");
    // An IPv6 address goes in brackets, as its own colons would otherwise run into the port.
    direct.remote = {boost::asio::ip::make_address("2001:db8::1"), 4433};
    EXPECT_EQ(path_text(classify_path(direct)), "P2P 直连 ([2001:db8::1]:4433)");

    transport::PathInfo relay;
    relay.kind = transport::PathInfo::Kind::Relay;
    relay.relay_url = "https://relay.example/";
    EXPECT_EQ(path_text(classify_path(relay)), "中继 (https://relay.example/)");

    // Built by hand instead of through classify_path. The parentheses are printed even around an
    // empty detail.
    EXPECT_EQ(path_text(tunnel::PathClass{tunnel::PathClass::Kind::other, ""}), "其他 ()");
}

TEST(StatusWording, MessagesAroundTheStatus) {
    // The error's text is its context, then its cause, joined by ": ", and the whole chain is set
    // into the sentence for the user.
    EXPECT_EQ(window_warning(Error("创建远程访问窗口失败", Error("no display"))),
              "远程访问窗口未能自动打开：创建远程访问窗口失败: no display。可点击“打开远程页”重试。");
    EXPECT_EQ(no_session_error().text(), "该主机当前没有活动连接");
}

}  // namespace
}  // namespace orvik::session
