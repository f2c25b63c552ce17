#pragma once
// Windows build only: the system's words for an error code.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "common/error.hpp"

namespace orvik::platform {

// The system's text for the code as UTF-8 (the ANSI form would garble non-English systems), with
// " (os error N)"; "error N" where the system has no text.
std::string win_error_text(DWORD code);

// win_error_text of GetLastError() as an error value.
Error last_win_error();

}  // namespace orvik::platform
