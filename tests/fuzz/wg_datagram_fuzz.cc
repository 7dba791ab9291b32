// Arbitrary datagrams to WireGuard sessions in each state: fresh, handshake sent, established
// (as initiator and responder). Input byte 0 picks the state and whether the rest is the datagram
// itself or a mask XORed onto a genuine message of this run (to get past the type and size checks
// into the cryptographic paths). Properties: no crash, outputs fit the buffer, the session stays
// usable afterwards (it still decrypts a genuine packet). The node's handshake gate sees each
// datagram first: it admits or answers only whole handshake messages, answers with a 64-byte
// cookie reply, and a session given an admitted message skips its own checks safely. The UDP
// reader's index check never refuses a transport message that the session would open.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "wgproto/handshake_gate.h"
#include "wgproto/keypair.h"
#include "wgproto/session.h"

namespace {

using namespace vpn;
using namespace vpn::wgproto;

class StepClock final : public Clock {
 public:
  std::chrono::nanoseconds monotonic() const override { return now_; }
  std::chrono::nanoseconds wall() const override { return now_ + std::chrono::hours(500000); }
  void advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  std::chrono::nanoseconds now_ = std::chrono::hours(1);
};

crypto::SecretKey key(uint8_t seed) {
  crypto::SecretKey k;
  for (size_t i = 0; i < 32; ++i) k.bytes()[i] = static_cast<uint8_t>(seed + 13 * i);
  return k;
}

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<uint8_t> packet(uint8_t tag) {
  std::vector<uint8_t> p(48, tag);
  p[0] = 0x45;
  p[2] = 0;
  p[3] = 48;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const crypto::SecretKey a_priv = key(1), b_priv = key(2);
  static const crypto::Bytes32 a_pub = *crypto::x25519_public(a_priv);
  static const crypto::Bytes32 b_pub = *crypto::x25519_public(b_priv);
  static std::vector<uint8_t> out(65535), scratch(65535);
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);

  auto clock = std::make_shared<StepClock>();
  Session a(a_priv, b_pub, std::nullopt, mode & 0x80 ? 1 : 0, clock);
  Session b(b_priv, a_pub, std::nullopt, 0, clock);
  std::vector<uint8_t> initiation, response, transport;
  const int state = mode % 4;  // 0 fresh, 1 a sent an initiation, 2/3 established (target a / b)
  if (state >= 1) {
    Output o = a.encapsulate(packet(1), out);
    check(o.kind == OutKind::kToNetwork);
    initiation.assign(out.begin(), out.begin() + o.size);
  }
  if (state >= 2) {
    Output o = b.decapsulate(initiation, out);
    check(o.kind == OutKind::kToNetwork);
    response.assign(out.begin(), out.begin() + o.size);
    o = a.decapsulate(response, out);
    check(o.kind == OutKind::kToNetwork);
    transport.assign(out.begin(), out.begin() + o.size);
    check(b.decapsulate(transport, out).kind == OutKind::kToTunnelV4);
  }
  Session& target = state == 3 ? b : a;

  // The datagram: the input itself, or the input XORed onto a genuine message.
  std::vector<uint8_t> datagram(rest.begin(), rest.end());
  const std::vector<uint8_t>* base = nullptr;
  switch ((mode >> 2) % 4) {
    case 1:
      base = &initiation;
      break;
    case 2:
      base = &response;
      break;
    case 3:
      base = &transport;
      break;
    default:
      break;
  }
  if (base && !base->empty()) {
    datagram = *base;
    for (size_t i = 0; i < rest.size() && i < datagram.size(); ++i) datagram[i] ^= rest[i];
  }
  if (mode & 0x40) clock->advance(std::chrono::seconds(rest.empty() ? 1 : rest[0]));

  static HandshakeGate gate_a(a_pub), gate_b(b_pub);
  HandshakeGate& gate = state == 3 ? gate_b : gate_a;
  std::array<uint8_t, cookie_msg::kSize> reply{};
  const auto verdict =
      gate.check(datagram, rest.first(std::min<size_t>(rest.size(), 6)), clock->monotonic(), reply);
  if (verdict != HandshakeGate::Verdict::kDrop) {
    check(datagram.size() == init::kSize || datagram.size() == resp::kSize);
  }
  if (verdict == HandshakeGate::Verdict::kCookieReply) {
    check(load32(reply.data()) == kTypeCookieReply);
  }
  const bool gated = (mode & 0x20) && verdict == HandshakeGate::Verdict::kAdmit;
  const bool index_refused = message_type(datagram) == kTypeTransport &&
                             !index_may_be_live(load32(datagram.data() + transport::kReceiver));
  Output o = target.decapsulate(datagram, out, {}, gated);
  check(o.size <= out.size());
  if (index_refused) check(o.kind == OutKind::kError);
  if (o.kind == OutKind::kToTunnelV4 || o.kind == OutKind::kToTunnelV6) {
    check(o.size + 32 <= datagram.size());
  }
  for (int i = 0; i < 300 && target.decapsulate({}, out).kind == OutKind::kToNetwork; ++i) {
  }
  check(target.tick(out).size <= out.size());

  // Still usable: an established pair keeps exchanging genuine packets.
  if (state >= 2) {
    Session& other = state == 3 ? a : b;
    Output s = other.encapsulate(packet(7), scratch);
    if (s.kind == OutKind::kToNetwork) {
      Output r = target.decapsulate({scratch.data(), s.size}, out);
      check(r.kind != OutKind::kError || (mode & 0x40));  // keys may have aged out
    }
  }
  return 0;
}
