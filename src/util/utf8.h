// UTF-8 validation for outside text: arguments, environment values, files.
#pragma once

#include <string_view>

namespace vpn {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace vpn
