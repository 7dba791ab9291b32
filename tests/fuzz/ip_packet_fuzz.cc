// The forwarding loop's IP packet checks on arbitrary bytes: the TUN-side destination parse and
// the receive check (allowed IPs + ACL) for both families. Properties: no crash, no read past the
// packet, and verdicts that agree with the header bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "peer/peer_table.h"
#include "wireguard/packet_checks.h"

using namespace vpn;

namespace {

struct Fixture {
  peer::PeerTable table;
  std::shared_ptr<peer::PeerEntry> held = std::make_shared<peer::PeerEntry>();
  peer::PeerEntry& entry = *held;
  wireguard::AclStore acl;
  Fixture() {
    entry.key = "fuzz-peer";
    entry.allowed_v4 = {peer::make_v4_route(*peer::parse_v4_cidr("10.8.0.2/32")),
                        peer::make_v4_route(*peer::parse_v4_cidr("192.168.0.0/16"))};
    auto v6 = *peer::parse_v6_cidr("fd00::/64");
    entry.allowed_v6 = {peer::V6Route{v6.address, v6.prefix}};
    acl.rules_v4.insert(entry.key, {{0x0a080003u, 0xffffffffu, false}, {0, 0, true}});
    peer::Ip6 all_ones;
    all_ones.fill(0xff);
    acl.rules_v6.insert(entry.key, {{*peer::parse_v6_address("fd00::3"), all_ones, false}});
    // In the table, so that sources inside its networks are its own (but for 192.168.7.0/24,
    // another peer's narrower route).
    table.insert_entry(held);
    auto other = std::make_shared<peer::PeerEntry>();
    other->key = "other-peer";
    other->allowed_v4 = {peer::make_v4_route(*peer::parse_v4_cidr("192.168.7.0/24"))};
    table.insert_entry(other);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  std::span<const uint8_t> packet(data, size);
  auto d = wireguard::tun_destination(packet);
  using K = wireguard::TunDestination::Kind;
  if (d.kind == K::kV4 && (size < 20 || (data[0] >> 4) != 4)) std::abort();
  if (d.kind == K::kV6 && (size < 40 || (data[0] >> 4) != 6)) std::abort();
  bool v4_ok = wireguard::receive_check(f.table, f.entry, false, packet, f.acl);
  bool v6_ok = wireguard::receive_check(f.table, f.entry, true, packet, f.acl);
  if (v4_ok && size < 20) std::abort();
  if (v6_ok && size < 40) std::abort();
  // A packet to the denied 10.8.0.3 never passes, whatever its source.
  if (v4_ok && data[16] == 10 && data[17] == 8 && data[18] == 0 && data[19] == 3) std::abort();
  // Nor one whose source is the other peer's.
  if (v4_ok && data[12] == 192 && data[13] == 168 && data[14] == 7) std::abort();
  return 0;
}
