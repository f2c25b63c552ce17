// Invitation links: which links parse, what they yield, and the words a failed connect is given.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/error.hpp"
#include "session/invitation_link.hpp"
#include "tunnel/pairing_code.hpp"

namespace orvik::session {
namespace {

// Expected when the link itself is wrong: its scheme, the word after it, an unknown key, or c or a
// non-blank n given twice.
constexpr const char* kFormat = "邀请链接格式无效，请从 Orvik 邀请页面重新打开。";
// Expected when the link has the right form but no c, even if a name is there.
constexpr const char* kMissing = "邀请链接缺少连接信息。";
// Expected when c is there but does not begin with OV1. or is longer than 4096 bytes.
constexpr const char* kBadCode = "邀请链接中的连接信息无效，请更新 Orvik Viewer 后重试。";

TEST(InvitationLink, Rules) {
    // ok decides how code_or_error is read: as the pairing code when true, as the error text when
    // false.
    struct Case {
        std::string link;
        std::string code_or_error;
        std::optional<std::string> name;
        bool ok;
    };
    const std::string code = "OV1.eyJuIjoiIn0";
    const std::string name100(100, 'x');
    // Names are decoded and then trimmed: %20%20Lab%20A%20%20 becomes Lab A. A blank one counts as
    // absent, so n=%20 followed by n=Second gives Second, while n=A followed by n=B is a format
    // error. The ideographic space %E3%80%80 is trimmed too, and 100 characters are cut to 64. For
    // the code, prefix and length are what matter here: OV1.!!! passes, and it is
    // parse_pairing_code that rejects its content.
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
        // ASSERT is needed because the branches below read the value or the error, whichever c.ok
        // promises.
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
    const std::string format = "邀请链接格式无效，请向设备方重新索取邀请链接。";
    const std::string unreachable =
        "无法建立远程访问，请确认邀请尚未过期或被停止，并向设备方重新索取邀请链接。";
    // 64 characters is the right length for a node id in hex, so the letter g is what makes it
    // fail.
    const std::string bad_digit_id(64, 'g');
    // The error's kind picks the message and its words do not: a node id error that names no
    // pairing code gets the format text, while 配对码 x without a kind gets the unreachable one. The
    // parser's own error is wrapped by context first, so its kind has to survive the wrapping.
    const struct {
        const char* what;
        Error error;
        std::string message;
    } cases[] = {
        {"unreadable code", Error(ErrorKind::invalid_pairing_code, "配对码内容无效", Error("x")), format},
        {"parser's own error", tunnel::parse_pairing_code("OV1.!!!").error().context("connect"), format},
        // Its text names no pairing code, yet the code is what is wrong.
        {"node id with a non-hex digit", tunnel::decode_host_node_id(bad_digit_id).error(), format},
        {"credential refused",
         Error(ErrorKind::credential_refused, "主机拒绝了访问(配对码无效/已吊销/已过期)"), format},
        {"host unreachable", Error("连接超时(主机可能离线或网络受限)"), unreachable},
        // The words alone decide nothing.
        {"pairing-code words, no kind", Error("配对码 x"), unreachable},
    };
    for (const auto& c : cases) EXPECT_EQ(invitation_failure_message(c.error), c.message) << c.what;
}

}  // namespace
}  // namespace orvik::session
