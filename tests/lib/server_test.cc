// Server assembly: derived values, configured peers, and the abort messages for unusable values.
#include "lib/server.h"

#include <gtest/gtest.h>

#include "util/base64.h"

namespace vpn::lib {
namespace {

// A key of n equal bytes. Any n other than 32 still gives well-formed base64, so such a key gets
// past decoding and fails on its length.
std::string key_b64(uint8_t fill, size_t n = 32) {
  std::vector<uint8_t> b(n, fill);
  return base64::encode(b);
}

config::VpnConfig base_config() {
  config::VpnConfig c;
  c.address = "10.8.0.1/24";
  c.private_key = key_b64(1);
  c.listen_port = 51820;
  return c;
}

TEST(Assemble, DerivedValues) {
  struct Case {
    std::string_view name;
    std::string address;
    std::optional<std::string> address_v6;
    std::optional<std::string> public_endpoint;
    std::string want_network, want_text, want_endpoint;
    std::optional<std::string> want_v6_network;
  };
  const Case cases[] = {
      {"plain", "10.8.0.1/24", std::nullopt, std::nullopt, "10.8.0.0/24", "10.8.0.1",
       "0.0.0.0:51820", std::nullopt},
      {"v6 network masked", "10.8.0.1/24", "fd00::1/64", std::nullopt, "10.8.0.0/24", "10.8.0.1",
       "0.0.0.0:51820", "fd00::/64"},
      {"v6 without prefix gives none", "10.8.0.1/24", "fd00::1", std::nullopt, "10.8.0.0/24",
       "10.8.0.1", "0.0.0.0:51820", std::nullopt},
      {"odd v6 prefix", "172.16.5.77/12", "fd00:abcd:ef12::1/36", "vpn.example:443",
       "172.16.0.0/12", "172.16.5.77", "vpn.example:443", "fd00:abcd:e000::/36"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = base_config();
    cfg.address = c.address;
    cfg.address_v6 = c.address_v6;
    cfg.public_endpoint = c.public_endpoint;
    Assembly a = assemble(cfg);
    EXPECT_EQ(a.data_plane.vpn_network, c.want_network);
    EXPECT_EQ(a.data_plane.address_text, c.want_text);
    EXPECT_EQ(a.server_endpoint, c.want_endpoint);
    EXPECT_EQ(a.data_plane.vpn_network_v6, c.want_v6_network);
    // The IPv6 address is passed on as written, even in the row where its missing prefix yields no
    // network.
    EXPECT_EQ(a.data_plane.address_v6, c.address_v6);
  }
}

TEST(Assemble, ConfiguredPeers) {
  auto cfg = base_config();
  config::PeerConfig p1{key_b64(2), {"10.8.0.2/32", "fd00::2/128", "bogus", "10.9.0.77/24"},
                        "gateway:51820", std::nullopt};
  config::PeerConfig p2{key_b64(3), {"10.8.0.3/32"}, "192.0.2.7:51820", uint16_t{25}};
  config::PeerConfig p3{key_b64(4), {"10.8.0.3/32"}, std::nullopt, std::nullopt};  // evicts p2
  cfg.peers = {p1, p2, p3};
  Assembly a = assemble(cfg);
  auto& t = *a.data_plane.peer_table;
  EXPECT_EQ(t.count(), 2u);
  auto e1 = t.get(key_b64(2));
  ASSERT_TRUE(e1);
  ASSERT_EQ(e1->allowed_v4.size(), 2u);
  EXPECT_EQ(peer::route_text(e1->allowed_v4[0]), "10.8.0.2/32");
  EXPECT_EQ(peer::route_text(e1->allowed_v4[1]), "10.9.0.0/24");
  EXPECT_TRUE(e1->allowed_v6.empty());
  EXPECT_FALSE(e1->session.with([](peer::SessionState& s) { return s.endpoint; }))
      << "host names are not resolved";
  EXPECT_EQ(t.get(key_b64(3)), nullptr);
  EXPECT_EQ(t.lookup_v4(0x0a080003u), t.get(key_b64(4)));
}

TEST(AssembleDeathTest, Aborts) {
  struct Case {
    std::string_view name;
    std::string address, private_key, peer_key, want;
  };
  // Each row spoils one value and keeps the others valid. The anchors and the newline make the
  // pattern cover the entire error output, and symbol 33 is the character code of "!".
  const Case cases[] = {
      {"address without prefix", "10.8.0.1", key_b64(1), key_b64(2),
       "^invalid vpn address CIDR\n$"},
      {"31-byte private key", "10.8.0.1/24", key_b64(1, 31), key_b64(2),
       "^invalid base64 key: key must be 32 bytes, got 31\n$"},
      {"private key not base64", "10.8.0.1/24", "!!!!", key_b64(2),
       "^invalid base64 key: invalid base64: Invalid symbol 33, offset 0.\n$"},
      {"bad peer key", "10.8.0.1/24", key_b64(1), key_b64(2, 33),
       "^invalid base64 key: key must be 32 bytes, got 33\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = base_config();
    cfg.address = c.address;
    cfg.private_key = c.private_key;
    cfg.peers = {config::PeerConfig{c.peer_key, {}, std::nullopt, std::nullopt}};
    // gtest runs the statement in a child process, so the exit with code 1 does not end the test
    // run.
    EXPECT_EXIT((void)assemble(cfg), ::testing::ExitedWithCode(1), c.want);
  }
}

}  // namespace
}  // namespace vpn::lib
