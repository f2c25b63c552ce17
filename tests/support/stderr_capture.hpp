#pragma once
// What the code under test writes to stderr (fd 2), as googletest's CaptureStderr gathers it, but in
// a file of a private temporary folder named through the wide API on Windows: googletest names its
// file in the ANSI code page, which fails under a user folder named outside it (a Chinese user name).

#include <string>

namespace orvik::test {

// Starts sending stderr to the capture file; one capture at a time.
void capture_stderr();

// Stops the capture, restores stderr and returns what was written meanwhile.
std::string captured_stderr();

}  // namespace orvik::test
