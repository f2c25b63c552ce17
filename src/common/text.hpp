#pragma once
// Small text helpers shared by several subsystems.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

// An id of at most 18 characters whole; otherwise the first 8, "..." and the last 6.
std::string short_host_id(std::string_view id);

// "{} B" below 1 KiB, else KB / MB / GB with two decimals.
std::string size_text(std::uint64_t bytes);

// Removes Unicode White_Space (U+3000 and friends included) from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// Words separated by runs of Unicode White_Space; bytes that are not UTF-8 count as word characters.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// Number of Unicode scalar values, or nullopt when the text is not valid UTF-8.
std::optional<std::size_t> utf8_length(std::string_view text);

// Lowercase hexadecimal of raw bytes.
std::string hex_lower(const std::uint8_t* data, std::size_t size);

// Text for one log line: control bytes and DEL become \xHH, so text from a peer cannot end the line,
// forge another one or drive the terminal. Everything else, UTF-8 included, is kept.
std::string escape_control_bytes(std::string_view text);

}  // namespace orvik
