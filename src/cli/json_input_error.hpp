#pragma once
// Errors about JSON text the user handed in. The reader's own messages quote the last bytes it
// read, and the text may hold a pairing code: these name only where the fault is.

#include <string_view>

#include "common/error.hpp"

namespace orvik::cli {

// "<what>: not valid JSON (line L, column C)", the position when the reader gave one.
Error json_input_error(std::string_view what, const Error& reader_error);

}  // namespace orvik::cli
