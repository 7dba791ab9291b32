// Texts of the login routes: the path and parameters of a request target, the form decoding of
// parameter values, and the percent-encoding of values the node puts into URLs and form bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vpn::oauth {

// The target without its query: the text before the first "?".
std::string_view path_of(std::string_view target);

// The value of parameter `name` in the target's query (the text after the first "?"), decoded.
// The query is split at every "&" and each piece at its first "="; pieces without "=" are
// skipped; the first piece whose raw name equals `name` exactly wins.
std::optional<std::string> query_value(std::string_view target, std::string_view name);

// application/x-www-form-urlencoded decoding: "%" and two hexadecimal digits (either case) give
// that byte, "+" gives a space, anything else (a "%" without two hex digits included) is copied.
// The bytes are kept as decoded, so a value re-encoded with percent_encode is the one that was
// sent.
std::string form_decode(std::string_view text);

// Every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" becomes "%" and two upper-case hex digits.
std::string percent_encode(std::string_view bytes);

}  // namespace vpn::oauth
