// Both base64 decoders on arbitrary text: an error or bytes that encode back to the same text.
#include <cstdint>
#include <string_view>

#include "util/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = vpn::base64::decode(text); d.ok()) {
    if (vpn::base64::encode(*d) != text) __builtin_trap();  // canonical: one text per byte string
  }
  if (auto d = vpn::base64::decode_url(text); d.ok()) {
    if (vpn::base64::encode_url(*d) != text) __builtin_trap();
  }
  return 0;
}
