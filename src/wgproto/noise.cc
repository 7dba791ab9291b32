// Noise IKpsk2 steps, labelled with the protocol's token names. Every intermediate secret lives in
// a SecretKey so that it is wiped on every return path.
#include "wgproto/noise.h"

#include <cstring>

namespace vpn::wgproto {
namespace {

using crypto::as_bytes;
using crypto::blake2s;
using crypto::kdf;

// H = HASH(H ‖ data)
void mix_hash(SecretKey& h, std::span<const uint8_t> data) {
  h.bytes() = blake2s({h.bytes(), data});
}

// C = KDF1(C, input)
void mix_key(SecretKey& c, std::span<const uint8_t> input) {
  // The array length selects how many outputs are derived: one here, two in mix_key2, three in the
  // psk step.
  SecretKey out[1];
  kdf(c.bytes(), input, out);
  c = out[0];
}

// (C, k) = KDF2(C, input)
void mix_key2(SecretKey& c, std::span<const uint8_t> input, SecretKey& k) {
  SecretKey out[2];
  kdf(c.bytes(), input, out);
  c = out[0];
  k = out[1];
}

bool dh(const SecretKey& priv, const Bytes32& pub, SecretKey& out) {
  auto r = crypto::x25519(priv, pub);
  if (!r) return false;
  out.bytes() = *r;
  // The optional holds its own plain copy of the shared secret, which no SecretKey would wipe.
  crypto::wipe(r->data(), r->size());
  return true;
}

// The start shared by both sides: C = C0, H = HASH(H0 ‖ S_r.pub), then e: mix E_i.pub.
void start(const Bytes32& responder_static, const Bytes32& initiator_ephemeral, SecretKey& c,
           SecretKey& h) {
  // Both sides pass the responder's static key: the initiator its peer's, the responder its own.
  // If they differ, the hashes differ and opening the static field fails.
  c.bytes() = initial_chaining_key();
  h.bytes() = blake2s({initial_hash(), responder_static});
  mix_key(c, initiator_ephemeral);
  mix_hash(h, initiator_ephemeral);
}

}  // namespace

const Bytes32& initial_chaining_key() {
  // Computed on the first call and then shared; C++ makes this initialisation run once even with
  // several threads.
  static const Bytes32 c0 = blake2s({as_bytes(kConstruction)});
  return c0;
}

const Bytes32& initial_hash() {
  static const Bytes32 h0 = blake2s({initial_chaining_key(), as_bytes(kIdentifier)});
  return h0;
}

bool generate_keypair(SecretKey& priv, Bytes32& pub) {
  if (!crypto::random_bytes(priv.bytes())) return false;
  // X25519 clamping: the low three bits and the top bit are cleared and bit 254 is set. A first
  // byte of 0xff becomes 0xf8; a last byte of 0x00 becomes 0x40 and 0xff becomes 0x7f.
  priv.bytes()[0] &= 248;
  priv.bytes()[31] = static_cast<uint8_t>((priv.bytes()[31] & 127) | 64);
  auto r = crypto::x25519_public(priv);
  if (!r) return false;
  pub = *r;
  return true;
}

// Fills bytes 0 to 115; write_macs adds the rest afterwards. On false, `state` may hold a
// half-advanced chaining key and hash, so it must not be used.
bool write_initiation(const SecretKey& static_private, const Bytes32& static_public,
                      const Bytes32& peer_public, const SecretKey& ephemeral_private,
                      const Bytes12& timestamp, uint32_t sender,
                      std::span<uint8_t, init::kSize> msg, InitiatorHandshake& state) {
  auto eph_pub = crypto::x25519_public(ephemeral_private);
  if (!eph_pub) return false;
  SecretKey& c = state.chaining;
  SecretKey& h = state.hash;
  store32(msg.data(), kTypeInitiation);
  store32(msg.data() + init::kSender, sender);
  std::memcpy(msg.data() + init::kEphemeral, eph_pub->data(), 32);
  // e
  start(peer_public, *eph_pub, c, h);
  // es
  SecretKey shared, k;
  if (!dh(ephemeral_private, peer_public, shared)) return false;
  mix_key2(c, shared.bytes(), k);
  // s
  if (!crypto::aead_seal(k.bytes(), 0, static_public, h.bytes(), msg.data() + init::kStatic)) {
    return false;
  }
  // The sealed bytes are hashed, not the plain key, so the receiver can mix in exactly what
  // arrived: offsets 40 to 87. This comes after sealing, which needs the earlier hash as AD.
  mix_hash(h, msg.subspan(init::kStatic, 32 + crypto::kAeadTagSize));
  // ss
  if (!dh(static_private, peer_public, shared)) return false;
  // This replaces `k`, so each key seals a single field and the nonce can be 0 both times.
  mix_key2(c, shared.bytes(), k);
  // timestamp
  if (!crypto::aead_seal(k.bytes(), 0, timestamp, h.bytes(), msg.data() + init::kTimestamp)) {
    return false;
  }
  mix_hash(h, msg.subspan(init::kTimestamp, 12 + crypto::kAeadTagSize));
  // read_response needs this private key for ee, and continues from the chaining key and hash as
  // they stand now.
  state.ephemeral_private = ephemeral_private;
  state.local_index = sender;
  return true;
}

bool open_initiation_static(const SecretKey& static_private, const Bytes32& static_public,
                            std::span<const uint8_t, init::kSize> msg, ConsumedInitiation& out) {
  std::memcpy(out.ephemeral.data(), msg.data() + init::kEphemeral, 32);
  out.sender = load32(msg.data() + init::kSender);
  SecretKey& c = out.chaining;
  SecretKey& h = out.hash;
  // e
  start(static_public, out.ephemeral, c, h);
  // es
  SecretKey shared, k;
  // Gives the same secret as the initiator's es, from the opposite halves: our static private key
  // and its ephemeral public key.
  if (!dh(static_private, out.ephemeral, shared)) return false;
  mix_key2(c, shared.bytes(), k);
  // s
  auto sealed = msg.subspan(init::kStatic, 32 + crypto::kAeadTagSize);
  // `initiator_static` may be used only after this succeeds; `ephemeral` and `sender` are filled
  // in even on failure.
  if (!crypto::aead_open(k.bytes(), 0, sealed, h.bytes(), out.initiator_static.data())) {
    return false;
  }
  mix_hash(h, sealed);
  return true;
}

bool open_initiation_timestamp(const SecretKey& static_private,
                               std::span<const uint8_t, init::kSize> msg, ConsumedInitiation& io) {
  SecretKey shared, k;
  // ss
  if (!dh(static_private, io.initiator_static, shared)) return false;
  // Advances `io` in place, so this function runs once per message, after open_initiation_static
  // has succeeded. A second call would derive a different key and fail; the stages in
  // InitiationCache prevent that.
  mix_key2(io.chaining, shared.bytes(), k);
  // timestamp
  auto sealed = msg.subspan(init::kTimestamp, 12 + crypto::kAeadTagSize);
  if (!crypto::aead_open(k.bytes(), 0, sealed, io.hash.bytes(), io.timestamp.data())) return false;
  mix_hash(io.hash, sealed);
  return true;
}

bool write_response(const ConsumedInitiation& init, const SecretKey& ephemeral_private,
                    const SecretKey& preshared, uint32_t sender,
                    std::span<uint8_t, resp::kSize> msg, TransportKeys& keys) {
  auto eph_pub = crypto::x25519_public(ephemeral_private);
  if (!eph_pub) return false;
  // Working on copies leaves the consumed initiation unchanged.
  SecretKey c = init.chaining;
  SecretKey h = init.hash;
  store32(msg.data(), kTypeResponse);
  store32(msg.data() + resp::kSender, sender);
  // Echoes the initiator's index so that it can find its pending handshake.
  store32(msg.data() + resp::kReceiver, init.sender);
  std::memcpy(msg.data() + resp::kEphemeral, eph_pub->data(), 32);
  // e
  mix_key(c, *eph_pub);
  mix_hash(h, *eph_pub);
  // ee, se
  SecretKey shared;
  if (!dh(ephemeral_private, init.ephemeral, shared)) return false;
  mix_key(c, shared.bytes());
  // The order of ee and se matters, since each result feeds the next chaining key; read_response
  // follows the same order.
  if (!dh(ephemeral_private, init.initiator_static, shared)) return false;
  mix_key(c, shared.bytes());
  // psk
  SecretKey out3[3];
  // The three outputs are the next chaining key, a value for the hash and the key of the empty
  // field. A different preshared key on the other side therefore shows up as a failed tag.
  kdf(c.bytes(), preshared.bytes(), out3);
  c = out3[0];
  mix_hash(h, out3[1].bytes());
  // empty
  if (!crypto::aead_seal(out3[2].bytes(), 0, {}, h.bytes(), msg.data() + resp::kEmpty))
    return false;
  // Split: the responder receives with the first key and sends with the second.
  SecretKey split[2];
  kdf(c.bytes(), {}, split);
  keys.receive = split[0];
  keys.send = split[1];
  return true;
}

bool read_response(const InitiatorHandshake& hs, const SecretKey& static_private,
                   const SecretKey& preshared, std::span<const uint8_t, resp::kSize> msg,
                   TransportKeys& keys) {
  Bytes32 responder_ephemeral;
  std::memcpy(responder_ephemeral.data(), msg.data() + resp::kEphemeral, 32);
  // The handshake state is copied, so a response that fails to open leaves it ready for the
  // genuine one.
  SecretKey c = hs.chaining;
  SecretKey h = hs.hash;
  // e
  mix_key(c, responder_ephemeral);
  mix_hash(h, responder_ephemeral);
  // ee, se
  SecretKey shared;
  if (!dh(hs.ephemeral_private, responder_ephemeral, shared)) return false;
  mix_key(c, shared.bytes());
  // Matches the responder's se: our static private key with its ephemeral public key.
  if (!dh(static_private, responder_ephemeral, shared)) return false;
  mix_key(c, shared.bytes());
  // psk
  SecretKey out3[3];
  kdf(c.bytes(), preshared.bytes(), out3);
  c = out3[0];
  mix_hash(h, out3[1].bytes());
  // empty
  uint8_t nothing[1];
  // The field is just a 16-byte tag at offsets 44 to 59, so there is no plaintext and `nothing`
  // merely supplies a valid pointer. Success shows that both sides reached the same keys and hash.
  if (!crypto::aead_open(out3[2].bytes(), 0, msg.subspan(resp::kEmpty, crypto::kAeadTagSize),
                         h.bytes(), nothing)) {
    return false;
  }
  SecretKey split[2];
  kdf(c.bytes(), {}, split);
  // Mirrors write_response: the first key is our sending key and the responder's receiving key.
  // `keys` is left untouched on the failure paths above.
  keys.send = split[0];
  keys.receive = split[1];
  return true;
}

}  // namespace vpn::wgproto
