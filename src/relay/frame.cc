// The registration proof.
#include "relay/frame.h"

#include <cstring>

namespace vpn::relay {

crypto::Bytes32 registration_proof(std::string_view secret, const Key& key) {
  std::array<uint8_t, kProofLabel.size() + kKeySize> message;
  std::memcpy(message.data(), kProofLabel.data(), kProofLabel.size());
  std::memcpy(message.data() + kProofLabel.size(), key.data(), kKeySize);
  return crypto::hmac_sha256(crypto::as_bytes(secret), message);
}

}  // namespace vpn::relay
