#pragma once
// Paths to and from UTF-8 text, the same on every system. A path made from a plain std::string is
// read in the narrow system encoding, which on Windows is the ANSI code page rather than UTF-8, and
// path::string() writes that code page back (or throws); these go through char8_t instead.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

// The path UTF-8 text names, or nullopt when the text is not valid UTF-8.
std::optional<std::filesystem::path> path_from_utf8(std::string_view text);

// The path as UTF-8 text. Never throws: what UTF-8 cannot carry (on Windows an unpaired surrogate
// in a name) comes out as '?'.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace orvik
