#pragma once
// Reading a whole small file, telling "no file" apart from "a file we cannot read now".

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace orvik::persistence {

// The file's bytes; nullopt when there is no file at `path` (nothing there, or a folder); an error
// with the system's description when one exists but cannot be read (permissions, no descriptors
// left, an I/O fault).
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

}  // namespace orvik::persistence
