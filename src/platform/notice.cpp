/*
 * Hands notes to a single process-wide sink, or to stderr while none is set.
 */
#include "platform/notice.hpp"

#include <atomic>
#include <cstdio>
#include <string>

namespace orvik::platform {
namespace {

std::atomic<NoticeSink>& sink() {
    static std::atomic<NoticeSink> current{nullptr};
    return current;
}

}  // namespace

void set_notice_sink(NoticeSink new_sink) {
    sink().store(new_sink);
}

void notice(std::string_view line) {
    // One load serves both test and call, so a concurrent reset cannot put null between them.
    if (NoticeSink current = sink().load()) {
        current(line);
        return;
    }
    const std::string text = "[platform] " + std::string(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace orvik::platform
