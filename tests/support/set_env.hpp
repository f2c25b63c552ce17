#pragma once
// Setting an environment variable of this process, per system (linux/, windows/).

#include <optional>
#include <string>

namespace orvik::test {

// Sets the variable, or removes it for nullopt.
void set_env(const std::string& name, const std::optional<std::string>& value);

}  // namespace orvik::test
