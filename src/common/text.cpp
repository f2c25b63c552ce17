/*
 * Decodes UTF-8 text and formats ids, sizes and raw bytes for display. Trimming, splitting and
 * counting share one strict decoder, whose length of 0 marks an invalid sequence, and each answers
 * that differently: trimming stops there, splitting keeps the byte in a word, counting gives up.
 * No state is kept between calls. The views that trimming and splitting return point into the
 * caller's text, which must outlive them.
 */
#include "common/text.hpp"

#include <array>
#include <cstdio>

namespace orvik {
namespace {

// Zero-width characters such as U+200B are not listed, so they count as text.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes one scalar value starting at text[pos]; returns its length, 0 when invalid.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    std::size_t len = 0;
    // Smallest value that needs this many bytes. It exposes overlong forms: C0 80 decodes to 0,
    // below 0x80, and is rejected.
    char32_t min = 0;
    if (b0 < 0x80) {
        out = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, out = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, out = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, out = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Has to come before the loop, which reads up to text[pos + len - 1].
    if (pos + len > text.size()) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E3 80 80 starts as 3, becomes 0xC0, then 0x3000.
        out = (out << 6) | (b & 0x3F);
    }
    if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return 0;
    return len;
}

// Start of the scalar value that ends just before `end`, or npos when the bytes there are not UTF-8.
std::size_t previous_start(std::string_view text, std::size_t end) {
    std::size_t start = end;
    // Four bytes is the longest sequence, so the walk back ends there. The byte found may lead a
    // sequence of another length; the caller has to decode it and compare.
    while (start > 0 && end - start < 4) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) return start;
    }
    return std::string_view::npos;
}

std::string fixed2(double value) {
    std::array<char, 64> buf{};
    std::snprintf(buf.data(), buf.size(), "%.2f", value);
    return buf.data();
}

}  // namespace

std::string short_host_id(std::string_view id) {
    // The short form takes 8 + 3 + 6 = 17 bytes, so an id of 18 would hardly gain from it.
    if (id.size() <= 18) return std::string(id);
    return std::string(id.substr(0, 8)) + "..." + std::string(id.substr(id.size() - 6));
}

std::string size_text(std::uint64_t bytes) {
    constexpr double kib = 1024.0, mib = 1048576.0, gib = 1073741824.0;
    if (bytes < 1024) return std::to_string(bytes) + " B";
    if (bytes < 1048576) return fixed2(static_cast<double>(bytes) / kib) + " KB";
    if (bytes < 1073741824) return fixed2(static_cast<double>(bytes) / mib) + " MB";
    return fixed2(static_cast<double>(bytes) / gib) + " GB";
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        const std::size_t len = decode_utf8(text, begin, c);
        if (len == 0 || !is_white_space(c)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = previous_start(text, end);
        // With a space followed by a stray 0x80, begin is 1 but the walk back lands on 0, which is
        // already trimmed.
        if (start == std::string_view::npos || start < begin) break;
        char32_t c = 0;
        // The length must reach exactly to end: a space followed by a stray 0x80 decodes as 1 byte
        // out of 2, so trimming stops.
        if (decode_utf8(text, start, c) != end - start || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t word_start = std::string_view::npos;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = 0;
        std::size_t len = decode_utf8(text, pos, c);
        const bool space = len != 0 && is_white_space(c);
        // Steps over one invalid byte, so the loop advances and decoding resumes at the next byte.
        if (len == 0) len = 1;
        if (space && word_start != std::string_view::npos) {
            words.push_back(text.substr(word_start, pos - word_start));
            word_start = std::string_view::npos;
        } else if (!space && word_start == std::string_view::npos) {
            word_start = pos;
        }
        pos += len;
    }
    if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
    return words;
}

std::optional<std::size_t> utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        char32_t c = 0;
        const std::size_t len = decode_utf8(text, pos, c);
        if (len == 0) return std::nullopt;
        pos += len;
    }
    return count;
}

std::string hex_lower(const std::uint8_t* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

std::string escape_control_bytes(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up would compare below 0x20 and UTF-8 text would
        // be escaped.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

}  // namespace orvik
