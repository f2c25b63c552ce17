/*
 * Sets a variable, overwriting any earlier value, or removes it when given nullopt.
 */
#include <cstdlib>

#include "support/set_env.hpp"

namespace orvik::test {

void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

}  // namespace orvik::test
