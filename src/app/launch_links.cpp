#include "app/launch_links.hpp"

#include <strings.h>
#include <cstring>

#include "app/app_identity.hpp"

namespace orvik::app {

bool is_launch_link(const char* argument) {
    const std::size_t scheme = std::strlen(kLinkScheme);
    return argument != nullptr && ::strncasecmp(argument, kLinkScheme, scheme) == 0 &&
           argument[scheme] == ':';
}

std::vector<std::string> take_launch_links(int& argc, char** argv) {
    std::vector<std::string> links;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        char* argument = argv[i];
        if (!is_launch_link(argument)) {
            argv[kept++] = argument;
            continue;
        }
        links.emplace_back(argument);
        // The kernel shows whatever these bytes hold now; a volatile write keeps the wipe from
        // being dropped as a dead store.
        volatile char* bytes = argument;
        for (std::size_t n = links.back().size(), k = 0; k < n; ++k) bytes[k] = '\0';
    }
    for (int i = kept; i < argc; ++i) argv[i] = nullptr;
    argc = kept;
    return links;
}

}  // namespace orvik::app
