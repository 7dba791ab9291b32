// UTF-8 validation for outside text: arguments, environment values, files.
#pragma once

#include <cstddef>
#include <string_view>

namespace vpn {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace vpn

#include <string>

namespace vpn {

// Outside bytes as text: each maximal invalid subsequence becomes one U+FFFD (EF BF BD).
std::string to_utf8_lossy(std::string_view bytes);

// Unicode White_Space (tab..CR, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000) at the start of `text`: its length in bytes, 0 when none.
size_t leading_ws_len(std::string_view text);
size_t trailing_ws_len(std::string_view text);

// Removes Unicode White_Space from both ends. `text` should be valid UTF-8; stray bytes are kept.
std::string_view trim_ws(std::string_view text);

// At most the first `max_bytes` bytes of `text`, cut back so that no character is split.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);

}  // namespace vpn
