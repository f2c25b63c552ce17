#pragma once
// Appending to a file that holds the user's private records (the event log).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::platform {

struct AppendFailure {
    bool at_open = false;  // the file could not be opened (or created), else the write failed
    std::string reason;    // the system's words
};

// Opens, appends and closes: nothing is buffered across calls. A new file is the user's alone, and
// one that others could read is made so. Nothing on success.
std::optional<AppendFailure> append_private_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace orvik::platform
