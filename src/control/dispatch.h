// Endpoint dispatch: picks the handler by method and path in a fixed order, enforces who may call
// it, decodes {key} segments, and itself answers peer removal and the shutdown request.
#pragma once

#include <string>
#include <string_view>

#include "control/context.h"

namespace vpn::control {

// Percent-decoding of a {key} path segment: "%XY" (hex, either case) gives the character U+00XY,
// "%" with two non-hex characters is skipped, a "%" with fewer than two characters ends the text,
// "+" gives a space, other bytes are copied as the character with that code (so bytes of 0x80 and
// above become two UTF-8 bytes).
std::string decode_segment(std::string_view text);

// Admin, or a Device with a non-empty device id that owns the peer with `key`.
bool is_admin_or_owner(const ControlContext& ctx, const AuthIdentity& who, const std::string& key);

// Routes one authenticated request whose body has been read. `call.key` is filled here.
Result<void> dispatch(const ControlContext& ctx, RouteCall call);

}  // namespace vpn::control
