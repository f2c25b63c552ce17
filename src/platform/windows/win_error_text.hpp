#pragma once
// Windows build only: the system's words for an error code.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace orvik::platform {

// The system's text for the code as UTF-8 (the ANSI form would garble non-English systems), with
// " (os error N)"; "error N" where the system has no text.
std::string win_error_text(DWORD code);

}  // namespace orvik::platform
