#pragma once
// Where download reports go: script text evaluated in a window's top-level page.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/window_labels.hpp"

namespace orvik::downloads {

// Implemented by the front end; callable from any thread (download workers report from their own).
// The same signature as session::Shell::eval_script, so one shell class can serve both. Failures
// are dropped by the callers: a closed window simply misses its reports.
class ScriptSink {
public:
    virtual ~ScriptSink() = default;
    virtual Status eval_script(std::string_view label, const std::string& script) = 0;
};

}  // namespace orvik::downloads
