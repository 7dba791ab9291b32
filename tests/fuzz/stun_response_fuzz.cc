// STUN Binding response parsing on arbitrary datagrams. Properties: no crash, no read past the
// datagram, and success only for a well-formed header with the expected transaction.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "stun/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vpn::stun::TransactionId txid;
  // The transaction the prober "sent": taken from the input when there is one, so that the fuzzer
  // reaches the attribute walk; fixed otherwise.
  if (size >= 20) {
    std::memcpy(txid.data(), data + 8, 12);
  } else {
    txid.fill(0x5a);
  }
  auto got = vpn::stun::parse_binding_response({data, size}, txid);
  if (got) {
    if (size < 32 || data[0] != 0x01 || data[1] != 0x01) std::abort();
    if (!got->is_v4() && !got->is_v6()) std::abort();
    (void)got->to_text();
  }
  return 0;
}
