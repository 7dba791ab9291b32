// Whole-file reads of UTF-8 text with a size cap, so a wrong path (a disk image, /dev/zero)
// cannot eat memory.
#pragma once

#include <cstddef>
#include <string>

#include "util/result.h"

namespace vpn {

// The error is the system's text, `too_large` past max_bytes, or "stream did not contain valid
// UTF-8".
Result<std::string> read_text_file(const std::string& path, size_t max_bytes,
                                   const std::string& too_large);

}  // namespace vpn
