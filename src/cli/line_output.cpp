/*
 * Builds the whole line first, then writes and flushes it under one lock so that threads' lines do
 * not mix.
 */
#include "cli/line_output.hpp"

#include <string>

namespace orvik::cli {

void LineOutput::write_line(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
}

}  // namespace orvik::cli
