// Small pieces every endpoint handler uses: answering through the response writer, recording audit
// events, and decoding a peer key from its text.
#pragma once

#include <string>
#include <string_view>

#include "control/context.h"
#include "control/response.h"
#include "util/crypto.h"
#include "util/result.h"

namespace vpn::control {

inline Result<void> answer(const ControlContext& ctx, const RouteCall& call, uint16_t status,
                           std::string_view body) {
  return write_response(call.fd, status, ctx.allowed_origin, body);
}

inline void audit(const ControlContext& ctx, std::string_view event, std::string_view ip,
                  std::string_view detail) {
  if (ctx.audit) ctx.audit->record(event, ip, detail);
}

// Trims Unicode white space and decodes standard base64 (canonical padding) into exactly 32
// bytes. Errors: "invalid base64: {decoder message}" or "key must be 32 bytes, got {n}".
Result<crypto::Bytes32> decode_peer_key(std::string_view text);

}  // namespace vpn::control
