// Strict JSON parsing for outside input: one value, white space around it only, and no object
// with the same key twice (a repeated key is refused rather than silently resolved either way).
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "util/result.h"

namespace vpn::control {

inline constexpr std::string_view kDuplicateKey = "duplicate key";

// nlohmann's exceptions stay inside; the error text is the parser's (or kDuplicateKey).
Result<nlohmann::json> parse_json_strict(std::string_view text);

}  // namespace vpn::control
