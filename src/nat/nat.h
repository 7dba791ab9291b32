// Exit-node NAT: masquerade the VPN network out of the default interface, in the node's own
// chains (VPN-NAT, VPN-FWD, VPN-NAT6, VPN-FWD6), and the process-wide cell that holds the active
// set-up until shutdown removes it and restores the forwarding switches.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vpn::nat {

struct NatState {
  std::string interface;  // default outbound interface
  std::string tun;
  std::string vpn_network;
  std::string saved_ipv4_forward;  // trimmed previous content, "0" if unreadable
  std::string saved_ipv6_forward;
  std::optional<std::string> vpn_network_v6;  // none: no IPv6 rules were installed
};

// The interface of the first line of `ip route show default` output that names one after "dev ".
std::optional<std::string> default_interface(std::string_view route_output);

// "iptables [\"-t\", \"nat\", \"-N\", \"VPN-NAT\"]: <stderr>" style error texts.
std::string command_error_text(const std::string& program, const std::vector<std::string>& args,
                               std::string_view output);

Result<NatState> nat_setup(const std::string& tun, const std::string& vpn_network,
                           const std::optional<std::string>& vpn_network_v6);
// Removes the rules and restores the switches; never fails. Prints "[vpn] NAT rules cleaned up".
void nat_cleanup(const NatState& state);

// Puts a successful set-up into the cell, replacing any older record.
void store_in_cell(NatState state);

// Takes the NAT state out of its cell (leaving it empty) and, when there was one, removes the rules
// and restores the forwarding switches. Called once by the shutdown sequence.
void cleanup_at_shutdown();

}  // namespace vpn::nat
