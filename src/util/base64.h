// Base64: the standard alphabet with canonical padding (keys, RFC 4648 section 4) and the URL-safe
// alphabet without padding (tokens and random values, RFC 4648 section 5).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vpn::base64 {

std::string encode(std::span<const uint8_t> bytes);

// Strict decoder: padding required and canonical, no trailing bits, no white space. The error text
// names the first problem: "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {offset}." or "Invalid padding".
Result<std::vector<uint8_t>> decode(std::string_view text);

std::string encode_url(std::span<const uint8_t> bytes);

// URL-safe alphabet, no padding allowed; trailing bits must be zero. Same error texts as decode().
Result<std::vector<uint8_t>> decode_url(std::string_view text);

}  // namespace vpn::base64
