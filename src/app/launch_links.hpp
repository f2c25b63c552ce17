#pragma once
// Invitation links on the command line carry a credential. They are taken out of the argument list
// before anything else reads it, and their bytes in the process's argument memory are wiped, so
// that other local users do not find them in /proc/PID/cmdline or `ps`.

#include <string>
#include <vector>

namespace orvik::app {

// True for an orvik-viewer: link (scheme compared without regard to case).
bool is_launch_link(const char* argument);

// Returns the links of argv[1..argc), in order, and removes them from argv (argc shrinks, the other
// arguments keep their order, argv[argc] stays null). Every removed argument's bytes are
// overwritten with zeros in place.
std::vector<std::string> take_launch_links(int& argc, char** argv);

}  // namespace orvik::app
