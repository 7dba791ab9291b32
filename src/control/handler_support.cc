// Key decoding shared by join, add peer and rekey.
#include "control/handler_support.h"

#include "lib/server.h"
#include "util/utf8.h"

namespace vpn::control {

Result<crypto::Bytes32> decode_peer_key(std::string_view text) {
  return lib::decode_key(trim_ws(text));
}

}  // namespace vpn::control
