#pragma once
// Decoding hexadecimal and percent-encoded text, the one way every reader here does it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

// 0 to 15 for a hexadecimal digit in either case, -1 for anything else.
int hex_digit_value(char c);

// Bytes of an even-length run of hexadecimal digits; nullopt for an odd length or a non-digit.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view hex);

// "%XY" becomes its byte; a "%" not followed by two hexadecimal digits stays as it is, as browsers
// leave it.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded: as percent_decode, and "+" is a space.
std::string form_decode(std::string_view text);

// One value for an application/x-www-form-urlencoded query: letters, digits and "*-._" stay, a space
// is "+", every other byte "%XY".
std::string form_encode(std::string_view value);

}  // namespace orvik
