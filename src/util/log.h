// Log lines: every message goes to standard error as one line written with a single write(2), so
// lines from different threads never interleave.
#pragma once

#include <string_view>

namespace vpn {

// Writes text followed by a newline. Thread-safe; never throws.
void log_line(std::string_view text);

// Prints one line and ends the process with status 1. Start-up code only.
[[noreturn]] void fatal(std::string_view text);

}  // namespace vpn
