#pragma once
// The program's arguments as UTF-8 text. On Windows main's argv is in the ANSI code page, which
// loses every character outside it (a state folder under a Chinese user name); the wide command
// line keeps them.

#include <string>
#include <vector>

namespace orvik::host {

// The arguments after the program's name, as main received them (argc, argv) but in UTF-8.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace orvik::host
