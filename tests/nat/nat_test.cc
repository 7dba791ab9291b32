// Exit-node NAT texts: the default-interface search and the error text of a failed command.
#include "nat/nat.h"

#include <gtest/gtest.h>

namespace vpn::nat {
namespace {

TEST(DefaultInterface, Table) {
  struct Case {
    std::string_view name, output, want;  // want "" = none
  };
  // The name is the text after "dev" and its blanks, up to the next white space. Lines without one
  // are passed over, so the search can succeed on a later line. The match needs no word boundary:
  // "nexthopdev x" yields "x".
  const Case cases[] = {
      {"dhcp route", "default via 192.0.2.1 dev eth0 proto dhcp metric 100\n", "eth0"},
      {"empty output", "", ""},
      {"first line with dev wins", "default via 192.0.2.1 dev wan0\ndefault dev eth1\n", "wan0"},
      {"lines without dev skipped", "unreachable default\ndefault via 10.0.0.1 dev ens3", "ens3"},
      {"nothing after dev", "default via 10.0.0.1 dev \n", ""},
      {"carriage return removed", "default dev eth0\r\n", "eth0"},
      {"several blanks after dev", "default dev    br0 onlink\n", "br0"},
      {"dev inside a word", "default via 10.0.0.1 nexthopdev x\n", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // value_or turns "none" into "", so the table can't tell a missing result from an empty name.
    EXPECT_EQ(default_interface(c.output).value_or(""), c.want);
  }
}

TEST(CommandErrorText, QuotedArgumentListAndTrimmedOutput) {
  EXPECT_EQ(command_error_text("iptables", {"-t", "nat", "-N", "VPN-NAT"},
                               "iptables: Chain already exists.\n"),
            "iptables [\"-t\", \"nat\", \"-N\", \"VPN-NAT\"]: iptables: Chain already exists.");
  // Output of nothing but white space is trimmed away, yet the colon and the blank after the
  // argument list remain.
  EXPECT_EQ(command_error_text("ip6tables", {"-N", "VPN-FWD6"}, "  \n"),
            "ip6tables [\"-N\", \"VPN-FWD6\"]: ");
}

}  // namespace
}  // namespace vpn::nat
