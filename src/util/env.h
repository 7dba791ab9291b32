// Environment reads: a variable counts as set when it is present and its value is valid UTF-8.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vpn {

// Reads one variable; a value that is not valid UTF-8 reads as unset.
std::optional<std::string> env_get(const char* name);

// The environment as a function, so start-up rules can be tested with a table of values.
using EnvReader = std::function<std::optional<std::string>(const char*)>;

}  // namespace vpn
