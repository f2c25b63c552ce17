/*
 * Tells invitation links from pairing codes and cuts a code out of surrounding text. Both tests
 * ignore outer white space.
 */
#include "cli/connect_target.hpp"

#include <algorithm>
#include <cctype>

#include "common/text.hpp"

namespace orvik::cli {
namespace {

constexpr std::string_view kScheme = "orvik-viewer:";

bool is_code_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

bool is_invitation_link(std::string_view target) {
    target = trim_unicode_whitespace(target);
    // The length is checked first because std::equal reads kScheme.size() characters of target.
    // Only target is lowered, so kScheme must stay lower case.
    return target.size() >= kScheme.size() &&
           std::equal(kScheme.begin(), kScheme.end(), target.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

bool is_connect_target(std::string_view argument) {
    return is_invitation_link(argument) || trim_unicode_whitespace(argument).starts_with("OV1.");
}

std::string extract_pairing_code(std::string_view text) {
    for (std::size_t at = text.find("OV1."); at != std::string_view::npos; at = text.find("OV1.", at + 1)) {
        std::size_t end = at + 4;
        while (end < text.size() && is_code_char(text[end])) ++end;
        // A bare "OV1." is passed over: "OV1. OV1.ab-9!" gives "OV1.ab-9".
        if (end > at + 4) return std::string(text.substr(at, end - at));
    }
    return std::string(trim_unicode_whitespace(text));
}

}  // namespace orvik::cli
