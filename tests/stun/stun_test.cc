// STUN: the Binding request layout, response parsing (RFC 5389 vectors and hand-built cases), and
// prober cycles over loopback with a silent server and a fake one.
#include "stun/stun.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "util/fd.h"
#include "../common/loopback_udp.h"

namespace vpn::stun {
namespace {

// Checks the STUN code from three sides: the bytes of an outgoing request, the verdict on received
// datagrams, and whole prober cycles over loopback sockets. Expected bytes are written as hex
// text, which this helper decodes pair by pair, skipping spaces before a pair. The response
// builder feeds both the parser table and the fake server thread, so a mistake in it would show in
// both places. The cycle tests share one status object across calls and compare its running
// totals. The last test drives that object directly, with no network.
std::vector<uint8_t> hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    while (h[i] == ' ') ++i;
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The time 0x0102030405060708 has eight distinct bytes, so a swapped or little-endian store would
// fail the comparison. The prefix covers type, zero length, cookie and the first 8 of the 12
// transaction ID bytes.
TEST(BindingRequest, Layout) {
  TransactionId txid;
  const uint64_t t = 0x0102030405060708ULL;
  auto m = binding_request(t, txid);
  EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 16),
            hex("0001 0000 2112a442 0102030405060708"));
  uint32_t tail = 0x05060708u * 0x9E3779B1u;  // the low 32 bits times the odd constant
  EXPECT_EQ(m[16], tail >> 24);
  // Unsigned multiplication wraps at 32 bits. The low byte can be checked by hand: 0x08 * 0xB1 =
  // 0x588, so m[19] is 0x88. Checking it with the top byte at m[16] pins the order as big-endian.
  EXPECT_EQ(m[19], tail & 0xff);
  // binding_request also hands the ID back through txid, and it must equal bytes 8 to 19 of the
  // message, or no reply could be matched to the request.
  EXPECT_TRUE(std::equal(txid.begin(), txid.end(), m.begin() + 8));
}

// A response header for `txid` followed by `attrs`; `length` overrides the message length.
std::vector<uint8_t> response(const TransactionId& txid, std::vector<uint8_t> attrs,
                              int length = -1, uint16_t type = 0x0101) {
  std::vector<uint8_t> m = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
  // A negative length means the true attribute size, so one 12-byte attribute gives 00 0c. An
  // explicit length changes only the header field; the attribute bytes are still appended, which
  // lets a case claim 0 while carrying 12.
  size_t len = length < 0 ? attrs.size() : static_cast<size_t>(length);
  m.push_back(static_cast<uint8_t>(len >> 8));
  m.push_back(static_cast<uint8_t>(len));
  for (uint8_t b : {0x21, 0x12, 0xa4, 0x42}) m.push_back(b);
  m.insert(m.end(), txid.begin(), txid.end());
  m.insert(m.end(), attrs.begin(), attrs.end());
  return m;
}

TEST(ParseBindingResponse, Table) {
  TransactionId txid;
  // The ID runs from b7 to c2. The other ID differs in one bit of its last byte (c2 becomes c3),
  // so a comparison that stopped short of 12 bytes would accept it.
  for (size_t i = 0; i < 12; ++i) txid[i] = static_cast<uint8_t>(0xb7 + i);
  TransactionId other = txid;
  other[11] ^= 1;
  // XOR-MAPPED-ADDRESS 192.0.2.1:32853 (port bytes a1 47, address e1 12 a6 43).
  const auto xor_v4 = hex("0020 0008 0001 a147 e112a643");
  // This address is stored plainly: 0x1f90 is 8080 and 0a000001 is 10.0.0.1. Because it differs
  // from the XOR one, the cases holding both attributes show which was taken.
  const auto mapped_v4 = hex("0001 0008 0001 1f90 0a000001");  // 10.0.0.1:8080
  struct Case {
    std::string_view name;
    std::vector<uint8_t> datagram;
    std::string_view want;  // endpoint text, or "error"
  };
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Each failing case breaks one thing. The unknown attribute has a 5-byte value plus 3 bytes of
  // padding, so a walk that advanced by 5 instead of 8 would miss the next attribute. The
  // attribute past the end claims 0x10 = 16 value bytes where 8 follow.
  const Case cases[] = {
      {"XOR-MAPPED-ADDRESS", response(txid, xor_v4), "192.0.2.1:32853"},
      {"MAPPED-ADDRESS", response(txid, mapped_v4), "10.0.0.1:8080"},
      {"first of both wins (mapped first)", response(txid, cat(mapped_v4, xor_v4)),
       "10.0.0.1:8080"},
      {"first of both wins (xor first)", response(txid, cat(xor_v4, mapped_v4)),
       "192.0.2.1:32853"},
      {"unknown attribute with padding skipped",
       response(txid, cat(hex("8022 0005 6162636465 000000"), xor_v4)), "192.0.2.1:32853"},
      {"other transaction", response(other, xor_v4), "error"},
      {"error response type", response(txid, xor_v4, -1, 0x0111), "error"},
      {"19 bytes", std::vector<uint8_t>(19, 0), "error"},
      {"no attribute", response(txid, {}), "error"},
      {"message length hides the attribute", response(txid, xor_v4, 0), "error"},
      {"attribute past the end stops the walk", response(txid, hex("0020 0010 0001 a147 e112a643")),
       "error"},
      {"IPv4 value too short", response(txid, hex("0020 0004 0001 a147")), "error"},
      {"unknown family", response(txid, hex("0020 0008 0003 a147 e112a643")), "error"},
      {"IPv6 value too short", response(txid, hex("0020 0008 0002 a147 e112a643")), "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_binding_response(c.datagram, txid);
    EXPECT_EQ(got ? got->to_text() : "error", c.want);
  }
}

// IPv6 needs its own vector because the address is XORed with the cookie followed by the
// transaction ID, so a wrong ID spoils the last 12 bytes. The first word shows the cookie part:
// 0113a9fa ^ 2112a442 = 20010db8. The header length 0x18 = 24 is the 4-byte attribute header plus
// a 20-byte value.
TEST(ParseBindingResponse, Rfc5769Ipv6Vector) {
  // RFC 5769 section 2.3 (fingerprint and integrity attributes cut): 2001:db8:1234:5678:11:2233:4455:6677
  // port 32853.
  auto d = hex(
      "0101 0018 2112a442 b7e7a701bc34d686fa87dfae"
      "0020 0014 0002 a147 0113a9faa5d3f179bc25f4b5bed2b9d9");
  TransactionId txid;
  std::copy(d.begin() + 8, d.begin() + 20, txid.begin());
  auto got = parse_binding_response(d, txid);
  ASSERT_TRUE(got) << got.error_text();
  EXPECT_EQ(got->to_text(), "[2001:db8:1234:5678:11:2233:4455:6677]:32853");
}

using test_udp::loopback_udp;

std::string text_of(int fd) { return test_udp::local_of(fd).to_text(); }

// Answers `n` Binding requests with the requester's address as XOR-MAPPED-ADDRESS.
std::thread fake_server(int fd, int n) {
  return std::thread([fd, n] {
    for (int i = 0; i < n; ++i) {
      uint8_t buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t got = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Fewer than 20 bytes cannot hold a STUN header, and a receive error is -1, so this also
      // guards the copy of bytes 8 to 19 below.
      if (got < 20) return;
      TransactionId txid;
      std::copy(buf + 8, buf + 20, txid.begin());
      uint16_t port = ntohs(from.sin_port) ^ 0x2112;
      uint32_t addr = ntohl(from.sin_addr.s_addr) ^ kMagicCookie;
      std::vector<uint8_t> attr = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
                                   static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port),
                                   static_cast<uint8_t>(addr >> 24), static_cast<uint8_t>(addr >> 16),
                                   static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr)};
      auto r = response(txid, attr);
      ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

TEST(RunCycle, SilentServerFailsOnceThenTheNextServerAnswers) {
  UniqueFd silent = loopback_udp();
  UniqueFd answering = loopback_udp();
  // The count of 2 matches the two cycles below; with a larger one the thread would still be
  // waiting for a request at the join.
  auto server = fake_server(answering.get(), 2);
  StunStatus status;
  const std::vector<std::string> servers = {text_of(silent.get()), text_of(answering.get())};

  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE(cycle);
    EXPECT_TRUE(run_cycle(servers, status, std::chrono::milliseconds(200)));
    // Totals build up over cycles: after cycle 2 both counters are 2, one failure from the silent
    // socket and one discovery from the other in each cycle.
    EXPECT_EQ(status.failures(), static_cast<uint64_t>(cycle)) << "one failure per cycle";
    EXPECT_EQ(status.discoveries(), static_cast<uint64_t>(cycle));
  }
  // The join comes before the ASSERT, which can return early: destroying a thread that is still
  // joinable ends the whole process.
  server.join();
  auto view = status.read();
  ASSERT_TRUE(view.endpoint);
  EXPECT_EQ(view.endpoint->ip_text(), "127.0.0.1");
  EXPECT_GT(view.last_update, 1700000000u);
}

TEST(RunCycle, AllServersFailingAndUnusableServerTexts) {
  UniqueFd silent = loopback_udp();
  StunStatus status;
  EXPECT_FALSE(run_cycle({text_of(silent.get()), "no-port-here", "localhost:notaport"}, status,
                         std::chrono::milliseconds(100)));
  // One failure for each entry: the server that stays silent, the text without a port and the text
  // whose port is not a number.
  EXPECT_EQ(status.failures(), 3u);
  EXPECT_EQ(status.discoveries(), 0u);
  EXPECT_FALSE(status.read().endpoint);
  // An empty server list also yields false, but adds no failure, so the total stays at 3.
  EXPECT_FALSE(run_cycle({}, status, std::chrono::milliseconds(100)));
  EXPECT_EQ(status.failures(), 3u);
}

TEST(StunStatus, SameEndpointAgainIsNoChange) {
  StunStatus s;
  auto e = *peer::parse_socket_literal("192.0.2.1:4000");
  auto [c1, prev1] = s.record_success(e, 10);
  EXPECT_TRUE(c1);
  EXPECT_FALSE(prev1);
  // Repeating the endpoint reports no change, yet the time moves to 20 and the discovery count to
  // 2. A caller can thus tell a fresh confirmation from a new address.
  auto [c2, prev2] = s.record_success(e, 20);
  EXPECT_FALSE(c2);
  EXPECT_EQ(s.read().last_update, 20u);
  EXPECT_EQ(s.discoveries(), 2u);
  // A different port alone counts as a change, and the endpoint it replaces is returned with it.
  auto [c3, prev3] = s.record_success(*peer::parse_socket_literal("192.0.2.1:4001"), 30);
  EXPECT_TRUE(c3);
  EXPECT_EQ(prev3, e);
}

}  // namespace
}  // namespace vpn::stun
