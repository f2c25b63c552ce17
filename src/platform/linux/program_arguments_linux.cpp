/*
 * Copies the first argc entries of argv into strings, unchanged.
 */
#include "platform/program_arguments.hpp"

namespace orvik::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace orvik::platform
