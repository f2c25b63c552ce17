#pragma once
// Notes from the platform services for the event log, which sits above this folder: the log
// registers itself as the sink, and until it does the notes go to stderr.

#include <string_view>

namespace orvik::platform {

using NoticeSink = void (*)(std::string_view line);

void set_notice_sink(NoticeSink sink);
void notice(std::string_view line);

}  // namespace orvik::platform
