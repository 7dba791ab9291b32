// CIDR parsing, text forms and the IPv6 derivation of join.
#include <gtest/gtest.h>

#include "peer/endpoint.h"
#include "peer/routes.h"

namespace vpn::peer {
namespace {

TEST(ParseV4Cidr, Table) {
  struct Case {
    std::string_view text;
    bool ok;
    // These three are compared only when ok is true, so rejected rows leave them out.
    uint32_t address = 0;
    uint8_t prefix = 0;
    uint32_t mask = 0;
  };
  // The prefix may carry a plus sign and leading zeros, but no minus sign or spaces, and an octet
  // such as 010 is refused. A prefix of 256 would turn into 0 if it were narrowed to eight bits
  // before the range check. The /0 row expects mask 0, an edge case because shifting a 32-bit
  // value by 32 is undefined in C++.
  const Case cases[] = {
      {"10.0.0.0/8", true, 0x0a000000, 8, 0xff000000},
      {"10.0.0.0", false},
      {"10.0.0.0/", false},
      {"10.0.0.0/33", false},
      {"10.0.0.0/+8", true, 0x0a000000, 8, 0xff000000},
      {"1.2.3.4/08", true, 0x01020304, 8, 0xff000000},
      {"010.0.0.0/8", false},
      {"10.8.0.1/24", true, 0x0a080001, 24, 0xffffff00},  // not masked
      {"0.0.0.0/0", true, 0, 0, 0},
      {"255.255.255.255/32", true, 0xffffffff, 32, 0xffffffff},
      {"10.0.0.0/+", false},
      {"10.0.0.0/-8", false},
      {"10.0.0.0/256", false},
      {"10.0.0.0/0008", true, 0x0a000000, 8, 0xff000000},
      {"256.0.0.0/8", false},
      {"10.0.0/8", false},
      {"10.0.0.0.0/8", false},
      {" 10.0.0.0/8", false},
      {"10.0.0.0/8 ", false},
      {"10.0.0.0/8/9", false},
      {"fd00::1/64", false},
      {"", false},
      {"/8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_v4_cidr(c.text);
    // Fatal, so the dereferences below are reached only with a value present.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->address, c.address);
    EXPECT_EQ(got->prefix, c.prefix);
    EXPECT_EQ(got->mask, c.mask);
  }
}

TEST(ParseV6Cidr, Table) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view address_text = "";
    uint8_t prefix = 0;
  };
  // The prefix follows the same lenient number form as for IPv4, up to 128. Brackets and a zone
  // such as %eth0 are refused, and so is an IPv4 network.
  const Case cases[] = {
      {"fd00::1/64", true, "fd00::1", 64},
      {"fd00::1", false},
      {"fd00::1/", false},
      {"fd00::1/129", false},
      {"fd00::1/+128", true, "fd00::1", 128},
      {"::/0", true, "::", 0},
      {"fd00::g/64", false},
      {"10.0.0.0/8", false},
      {"[fd00::1]/64", false},
      {"fd00::1%eth0/64", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_v6_cidr(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    // Compared as text, so this check also depends on v6_text giving the shortest form.
    EXPECT_EQ(v6_text(got->address), c.address_text);
    EXPECT_EQ(got->prefix, c.prefix);
  }
}

TEST(V6Text, CompressedForms) {
  // Expected texts follow RFC 5952 section 4 (and agree with Python's ipaddress module).
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"fd00:0:0:0:0:0:a08:5", "fd00::a08:5"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},    // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},          // the longer run wins
      {"::ffff:10.8.0.5", "::ffff:10.8.0.5"},
      {"::10.8.0.5", "::a08:5"},
      {"FD00::ABCD", "fd00::abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = parse_v6_address(c.in);
    ASSERT_TRUE(a);
    EXPECT_EQ(v6_text(*a), c.want);
  }
}

TEST(DeriveV6Address, Table) {
  struct Case {
    std::string_view node, v4, want;
  };
  const Case cases[] = {
      {"fd00::1/64", "10.8.0.5", "fd00::a08:5/64"},
      {"fd00::1:2:3:4/64", "10.8.0.5", "fd00::1:2:a08:5/64"},
      {"garbage", "10.8.0.5", "fd00::10.8.0.5/128"},
      {"fd00::1", "10.8.0.5", "fd00::10.8.0.5/128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    auto got = derive_v6_address(c.node, *parse_v4_address(c.v4));
    EXPECT_EQ(got, c.want);
    // The fallback text mixes hex groups with dotted digits, so the parser has to accept that form
    // as well.
    EXPECT_TRUE(parse_v6_cidr(got)) << "join parses the result back";
  }
}

TEST(SocketLiteral, Table) {
  struct Case {
    std::string_view text;
    std::string_view want;  // empty: not a literal
  };
  // A host name is not a literal. An IPv6 address needs brackets, since fd00::1:51820 without them
  // also reads as a plain address. Port 65536 is one more than 16 bits can hold.
  const Case cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820"},
      {"[fd00::1]:51820", "[fd00::1]:51820"},
      {"gateway:51820", ""},
      {"192.0.2.1", ""},
      {"192.0.2.1:65536", ""},
      {"fd00::1:51820", ""},
      {"192.0.2.1:", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_socket_literal(c.text);
    // Accepted texts must come back from to_text unchanged, which checks the address and the port
    // together.
    EXPECT_EQ(got ? got->to_text() : "", c.want);
  }
}

}  // namespace
}  // namespace vpn::peer
