#pragma once
// `--config FILE`: the options of a configuration file (one per line, see common/option_file.hpp)
// put in front of the command line's own, so those override the file's.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace orvik::host {

// Returns the arguments with every `--config FILE` replaced by the file's options. The credential
// commands take from the file only what they understand (the state folder, and for `issue` the
// relays and the name), so they share the service's file.
Result<std::vector<std::string>> expand_config(const std::vector<std::string_view>& args);

}  // namespace orvik::host
