// Invitation links arrive from web pages and other programs: never crash, and whatever is accepted
// keeps the rules the connect relies on.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "session/invitation_link.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_invitation_link: %s\n", what);
    std::abort();
}

bool is_user_message(const std::string& text) {
    return text == "邀请链接格式无效，请从 Orvik 邀请页面重新打开。" || text == "邀请链接缺少连接信息。" ||
           text == "邀请链接中的连接信息无效，请更新 Orvik Viewer 后重试。";
}

void check(const std::string& link) {
    const auto parsed = orvik::session::parse_invitation_link(link);
    if (!parsed) {
        if (!is_user_message(parsed.error().text())) fail("an error that is not one of the user messages");
        return;
    }
    const std::string& code = parsed->pairing_code;
    if (code.size() < 4 || code.size() > 4096 || !code.starts_with("OV1.")) fail("a code outside the rules");
    if (const auto& name = parsed->display_name) {
        const auto chars = orvik::utf8_length(*name);
        if (!chars || *chars == 0 || *chars > 64) fail("a name that is not 1 to 64 characters of text");
        // Trimmed first, then cut: the cut may end on white space, but never starts on it.
        const std::string_view trimmed = orvik::trim_unicode_whitespace(*name);
        if (trimmed.empty() || trimmed.data() != name->data()) fail("a name with white space before it");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check(text);
    // Most inputs fail at the scheme; the same bytes as a query reach the parameter rules.
    check("orvik-viewer://connect?" + text);
    return 0;
}
