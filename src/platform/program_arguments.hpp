#pragma once
// The program's arguments as UTF-8 text. On Windows main's argv is in the ANSI code page, which
// loses every character outside it; the wide command line keeps them.

#include <string>
#include <vector>

namespace orvik::platform {

// Every argument, the program's name first, as main received them (argc, argv) but in UTF-8.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace orvik::platform
