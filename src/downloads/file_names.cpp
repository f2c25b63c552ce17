/*
 * Turns a name proposed by a path or an HTTP header into one plain folder entry, and derives
 * numbered, timestamped and partial names from it. The repair, the validity check and the
 * character filter step through text with the same UTF-8 decoder, so they agree on where a
 * character ends. Names from path_file_name and content_disposition_name are still raw:
 * sanitize_file_name has to run before one reaches the disk. The derived names build on split_name
 * and are not sanitised again. No state is kept between calls.
 */
#include "downloads/file_names.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/encoding.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"

namespace orvik::downloads {
namespace {

// Room for " (999)" and ".download.part" under the 255-byte limit of common file systems.
constexpr std::size_t kMaxNameBytes = 200;
// A longer tail after the last dot counts as part of the name and is cut with it. The bound also
// leaves the stem at least 200 - 32 - 1 = 167 bytes in shorten.
constexpr std::size_t kMaxKeptExtensionBytes = 32;
constexpr std::string_view kFallbackName = "download";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the UTF-8 sequence at `i` and its code point; 0 for an invalid sequence.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
    // `i` must be below s.size(). After a result of 0, `cp` may hold a half-built value and must
    // not be used.
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    // 0xC0 and 0xC1 could only start an overlong form, and lead bytes above 0xF4 would pass
    // U+10FFFF, so neither is accepted.
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4, cp = b & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this also keeps the loop below inside
    // the view.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
        // sign.
        cp = (cp << 6) | (c & 0x3F);
    }
    // The lead byte does not reveal the longer overlong forms. Without this test E0 80 AF would
    // pass as "/".
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t len = utf8_at(s, i, cp);
        if (len == 0) {
            // One replacement per bad byte, then decoding resumes at the next one: a text ending
            // in the cut sequence E2 82 gets two of them.
            out += kReplacement;
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t len = utf8_at(s, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

bool forbidden(char32_t c) {
    constexpr std::string_view nine = "\"*/:<>?\\|";
    // The range test comes before the cast: cut to one byte, U+012F would become 0x2F and be taken
    // for "/".
    return (c < 0x80 && nine.find(static_cast<char>(c)) != std::string_view::npos) || c < 0x20 ||
           (c >= 0x7F && c <= 0x9F);
}

// Characters that change how a name reads without being seen: bidirectional controls make
// "report\u202Efdp.exe" show as "reportexe.pdf"; zero-width ones make look-alike names. Dropped.
bool invisible(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F ||
           c == 0x061C || (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF;
}

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// CON, PRN, AUX, NUL, COM0-9 and LPT0-9 (with or without an extension) name devices on Windows.
bool is_device_name(std::string_view name) {
    // Up to the first dot, not the last, so "con.tar.gz" counts as CON. The blanks before that dot
    // go too, as in "nul .txt".
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    const std::string upper = upper_ascii(base);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
        return std::isdigit(static_cast<unsigned char>(upper[3])) != 0;
    }
    // A superscript digit takes two bytes in UTF-8, so such a name has five bytes and misses the
    // four-byte test above.
    if (upper.starts_with("COM") || upper.starts_with("LPT")) {
        const std::string_view tail = std::string_view(upper).substr(3);
        return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";  // superscript 1, 2, 3
    }
    return false;
}

// Cuts UTF-8 text to at most `limit` bytes without splitting a character.
std::string_view utf8_prefix(std::string_view s, std::size_t limit) {
    if (s.size() <= limit) return s;
    // s[end] is the first byte left out. While it continues a character, the cut moves back to
    // that character's start: "ab" plus the three-byte euro sign and "x", cut at 4, gives "ab".
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

std::string shorten(const std::string& name) {
    if (name.size() <= kMaxNameBytes) return name;
    const NameParts parts = split_name(name);
    if (parts.extension && parts.extension->size() <= kMaxKeptExtensionBytes) {
        // The 1 is the dot. With "pdf" the stem gets 200 - 3 - 1 = 196 bytes, so the result stays
        // within the limit.
        const std::size_t room = kMaxNameBytes - parts.extension->size() - 1;
        return std::string(utf8_prefix(parts.stem, room)) + "." + *parts.extension;
    }
    return std::string(utf8_prefix(name, kMaxNameBytes));
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::string_view up_to_semicolon(std::string_view s) {
    return s.substr(0, s.find(';'));
}

}  // namespace

std::optional<std::string> path_file_name(const std::filesystem::path& path) {
    if (!path.has_filename()) return std::nullopt;
    return lossy_utf8(path_to_utf8(path.filename()));
}

std::string sanitize_file_name(std::string_view name) {
    std::string out;
    // Repaired before the loop, because utf8_at returns 0 for invalid bytes and `i` would then
    // never advance.
    const std::string valid = lossy_utf8(name);
    const std::string_view trimmed = trim_unicode_whitespace(valid);
    for (std::size_t i = 0; i < trimmed.size();) {
        char32_t cp = 0;
        const std::size_t len = utf8_at(trimmed, i, cp);
        if (forbidden(cp)) {
            out += '_';
        } else if (invisible(cp)) {
            // dropped
        } else {
            out.append(trimmed.substr(i, len));
        }
        i += len;
    }
    // Windows drops trailing dots and blanks itself, so "a.pdf." would land on "a.pdf"; "." and ".."
    // would name folders. A leading dot hides the file on Linux and makes it a dotfile elsewhere.
    for (;;) {
        // Removing dots can expose other whitespace, and trimming that can expose another dot, so
        // passes repeat until one changes nothing. Each pass only shrinks the text, so the loop
        // ends.
        const std::size_t before = out.size();
        while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
        while (!out.empty() && (out.front() == '.' || out.front() == ' ')) out.erase(0, 1);
        out = std::string(trim_unicode_whitespace(out));
        if (out.size() == before) break;
    }
    if (out.empty()) return std::string(kFallbackName);
    // Tested after the stripping, since ".con" only becomes a device name there. Shortening comes
    // last so that the added "_" counts towards the limit.
    if (is_device_name(out)) out.insert(0, "_");
    return shorten(out);
}

std::optional<std::string> content_disposition_name(std::string_view header) {
    const bool printable = std::all_of(header.begin(), header.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
    if (!printable) return std::nullopt;

    constexpr std::string_view extended = "filename*=UTF-8''";
    if (const auto at = header.find(extended); at != std::string_view::npos) {
        // Cut at the semicolon before decoding, so an encoded "%3B" stays in the name.
        const std::string decoded =
            percent_decode(trim_ascii(up_to_semicolon(header.substr(at + extended.size()))));
        // Undecodable bytes end the search here; a plain filename in the same header is not tried.
        if (!is_valid_utf8(decoded)) return std::nullopt;
        return decoded;
    }
    constexpr std::string_view quoted = "filename=\"";
    if (const auto at = header.find(quoted); at != std::string_view::npos) {
        // Semicolons inside the quotes belong to the name. Without a closing quote the plain form
        // below takes over: filename="a.pdf then gives a.pdf.
        const std::string_view rest = header.substr(at + quoted.size());
        if (const auto end = rest.find('"'); end != std::string_view::npos)
            return std::string(rest.substr(0, end));
    }
    constexpr std::string_view plain = "filename=";
    if (const auto at = header.find(plain); at != std::string_view::npos) {
        std::string_view value = trim_ascii(up_to_semicolon(header.substr(at + plain.size())));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        return std::string(value);
    }
    return std::nullopt;
}

NameParts split_name(std::string_view name) {
    // The last dot decides: "a.tar.gz" splits into "a.tar" and "gz", while ".bashrc" stays whole.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
        // "a." keeps the text before its dot as the stem, as the numbered names expect.
        if (dot != std::string_view::npos && dot != 0)
            return {std::string(name.substr(0, dot)), std::nullopt};
        return {std::string(name), std::nullopt};
    }
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string numbered_name(const NameParts& parts, unsigned n) {
    std::string name = parts.stem;
    if (n > 0) name += " (" + std::to_string(n) + ")";
    if (parts.extension) name += "." + *parts.extension;
    return name;
}

std::string timestamped_name(const NameParts& parts, std::uint64_t millis) {
    return parts.stem + "-" + std::to_string(millis);
}

std::string partial_name(std::string_view final_name) {
    // Different final names can share a partial name: "notes" and "notes.download" both give
    // "notes.download.part".
    const NameParts parts = split_name(final_name);
    return parts.stem + "." + parts.extension.value_or("download") + ".part";
}

}  // namespace orvik::downloads
