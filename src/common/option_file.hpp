#pragma once
// Configuration files of the tools: one long option per line, as on the command line without "--".
//
//   # a comment
//   gateway = 127.0.0.1:8080
//   relay = https://relay.example.org     (repeatable options repeat the line)
//   no-beacon                              (a flag alone)

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace orvik {

struct FileOption {
    std::string name;                  // without "--"
    std::optional<std::string> value;  // none for a flag
    int line = 0;
};

// Reads the file; an error names the file and the line of anything that is not an option.
Result<std::vector<FileOption>> read_option_file(const std::filesystem::path& path);

// The option as command-line words: {"--name", "value"} or {"--flag"}.
std::vector<std::string> option_words(const FileOption& option);

}  // namespace orvik
