#include <cstdlib>

#include "support/set_env.hpp"

namespace orvik::test {

// An empty value removes the variable here: Windows has no variable that is set but empty.
void set_env(const std::string& name, const std::optional<std::string>& value) {
    ::_putenv_s(name.c_str(), value ? value->c_str() : "");
}

}  // namespace orvik::test
