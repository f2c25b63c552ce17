#pragma once
// Whole lines to one stream: answers come from the caller's thread and from runtime threads.

#include <cstdio>
#include <mutex>
#include <string_view>

namespace orvik::cli {

class LineOutput {
public:
    explicit LineOutput(std::FILE* stream) : stream_(stream) {}
    LineOutput(const LineOutput&) = delete;
    LineOutput& operator=(const LineOutput&) = delete;

    // Writes text + "\n" and flushes, so a reader sees every line as soon as it is complete.
    void write_line(std::string_view text);

private:
    std::mutex mutex_;
    std::FILE* stream_;
};

}  // namespace orvik::cli
