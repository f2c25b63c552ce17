#pragma once
// Windows build only: UTF-8 inside the program, UTF-16 at the system's calls; the one place that
// converts between them.

#include <string>
#include <string_view>

namespace orvik::platform {

// Invalid UTF-8 becomes U+FFFD, as the system's own conversion does.
std::wstring to_wide(std::string_view utf8);

// Unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view wide);

}  // namespace orvik::platform
