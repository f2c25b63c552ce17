#pragma once
// Replacing a whole file so that readers see either the old or the new content, never a mix.

#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace orvik::platform {

// Writes `bytes` to a fresh temporary file beside `target`, flushes it to disk and renames it over
// `target`. On failure the target is untouched, the temporary file removed, and the error is the
// system's description of what went wrong.
Status replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// A hidden temporary name beside `target`: unique within the process by a counter, across processes
// by the process id.
std::filesystem::path temp_path_beside(const std::filesystem::path& target, unsigned long pid);

}  // namespace orvik::platform
