// The Noise IKpsk2 handshake of WireGuard: building and opening initiations and responses, and the
// split into transport keys. Pure functions over keys and message bytes; mac1/mac2 are cookie.h's.
#pragma once

#include <cstdint>
#include <span>

#include "util/crypto.h"
#include "util/crypto_wg.h"
#include "wgproto/messages.h"

namespace vpn::wgproto {

using crypto::Bytes12;
using crypto::Bytes32;
using crypto::SecretKey;

// C0 = HASH(CONSTRUCTION) and H0 = HASH(C0 ‖ IDENTIFIER).
const Bytes32& initial_chaining_key();
const Bytes32& initial_hash();

// What the initiator keeps between its initiation and the peer's response.
struct InitiatorHandshake {
  SecretKey ephemeral_private;
  SecretKey chaining;
  SecretKey hash;
  uint32_t local_index = 0;
};

// What the responder learns from an initiation. Opening happens in two stages so that a loaded
// responder can identify the peer (one DH) without paying for the rest.
struct ConsumedInitiation {
  Bytes32 initiator_static{};
  Bytes32 ephemeral{};
  Bytes12 timestamp{};
  uint32_t sender = 0;
  SecretKey chaining;
  SecretKey hash;
};

struct TransportKeys {
  SecretKey send;
  SecretKey receive;
};

// Fills type, sender, ephemeral, static and timestamp of an initiation (mac1/mac2 left alone).
// False when a DH fails (a small-order peer key).
bool write_initiation(const SecretKey& static_private, const Bytes32& static_public,
                      const Bytes32& peer_public, const SecretKey& ephemeral_private,
                      const Bytes12& timestamp, uint32_t sender,
                      std::span<uint8_t, init::kSize> msg, InitiatorHandshake& state);

// e, es, s: recovers the initiator's static key. False when the AEAD or a DH fails.
bool open_initiation_static(const SecretKey& static_private, const Bytes32& static_public,
                            std::span<const uint8_t, init::kSize> msg, ConsumedInitiation& out);
// ss, timestamp: the second stage, on the result of the first.
bool open_initiation_timestamp(const SecretKey& static_private,
                               std::span<const uint8_t, init::kSize> msg, ConsumedInitiation& io);

// Responder: e, ee, se, psk, then the split (keys.send is the second KDF output). Fills the
// response up to mac1; `receiver` comes from init.sender.
bool write_response(const ConsumedInitiation& init, const SecretKey& ephemeral_private,
                    const SecretKey& preshared, uint32_t sender,
                    std::span<uint8_t, resp::kSize> msg, TransportKeys& keys);

// Initiator: opens a response to `hs` (the caller has matched the receiver index and mac1).
bool read_response(const InitiatorHandshake& hs, const SecretKey& static_private,
                   const SecretKey& preshared, std::span<const uint8_t, resp::kSize> msg,
                   TransportKeys& keys);

// A fresh X25519 key pair from the random source.
bool generate_keypair(SecretKey& priv, Bytes32& pub);

}  // namespace vpn::wgproto
