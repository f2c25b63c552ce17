#include "session/invitation_link.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "common/encoding.hpp"
#include "common/text.hpp"

namespace orvik::session {

namespace {

constexpr const char* kFormatMessage = "邀请链接格式无效，请从 Orvik 邀请页面重新打开。";
constexpr const char* kMissingMessage = "邀请链接缺少连接信息。";
constexpr const char* kBadCodeMessage = "邀请链接中的连接信息无效，请更新 Orvik Viewer 后重试。";
constexpr std::size_t kMaxCodeBytes = 4096;
constexpr std::size_t kMaxNameChars = 64;

// The first `limit` scalar values of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t limit) {
    std::size_t count = 0, pos = 0;
    while (pos < text.size() && count < limit) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        pos += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        ++count;
    }
    return std::string(text.substr(0, std::min(pos, text.size())));
}

std::optional<std::string> display_name(std::string_view raw) {
    const std::string_view trimmed = trim_unicode_whitespace(raw);
    if (trimmed.empty()) return std::nullopt;
    return first_chars(trimmed, kMaxNameChars);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The query of an "orvik-viewer://connect" link (empty when it has none), or nullopt for another
// link. Read the way a browser hands a link over: the scheme in any case, raw spaces and non-ASCII
// bytes left as they are; the path and the fragment are not looked at.
std::optional<std::string_view> invitation_query(std::string_view link) {
    const auto colon = link.find(':');
    if (colon == std::string_view::npos || !equals_ignoring_ascii_case(link.substr(0, colon), "orvik-viewer"))
        return std::nullopt;
    std::string_view rest = link.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    const auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (const auto port = authority.find(':'); port != std::string_view::npos)
        authority = authority.substr(0, port);
    if (authority != "connect") return std::nullopt;
    const auto question = rest.find('?');
    return question == std::string_view::npos ? std::string_view{} : rest.substr(question + 1);
}

// The name/value pairs of a form-encoded query in order; empty pieces ("&&", a trailing "&") are none.
std::vector<std::pair<std::string, std::string>> form_fields(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> fields;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        fields.emplace_back(form_decode(piece.substr(0, eq)),
                            eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
    }
    return fields;
}

}  // namespace

Result<Invitation> parse_invitation_link(std::string_view link) {
    auto query = invitation_query(link);
    if (!query) return Error(kFormatMessage);

    std::optional<std::string> code;
    std::optional<std::string> name;
    bool name_seen = false;
    for (const auto& [key, value] : form_fields(*query)) {
        if (key == "c" && !code) {
            code = value;
        } else if (key == "n" && (!name_seen || !name)) {
            name_seen = true;
            name = display_name(value);
        } else {
            return Error(kFormatMessage);
        }
    }
    if (!code) return Error(kMissingMessage);
    if (code->size() < 4 || code->size() > kMaxCodeBytes || !code->starts_with("OV1."))
        return Error(kBadCodeMessage);
    if (name && !utf8_length(*name)) name.reset();  // a name that is not text cannot be shown
    return Invitation{std::move(*code), std::move(name)};
}

std::string invitation_failure_message(const Error& error) {
    // The code itself is at fault: unreadable, or its credential refused by the host.
    const ErrorKind kind = error.kind();
    if (kind == ErrorKind::invalid_pairing_code || kind == ErrorKind::credential_refused)
        return "邀请链接格式无效，请向设备方重新索取邀请链接。";
    return "无法建立远程访问，请确认邀请尚未过期或被停止，并向设备方重新索取邀请链接。";
}

}  // namespace orvik::session
