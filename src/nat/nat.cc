// Exit-node NAT set-up and clean-up, in order: find the default interface, save and switch on
// forwarding, pre-clean the node's chains (errors ignored), install them (stop at the first
// error), then the same for IPv6 when there is an IPv6 VPN network.
#include "nat/nat.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "util/log.h"
#include "util/process.h"

namespace vpn::nat {
namespace {

// Turns the host into a masquerading gateway for a VPN network by running ip, iptables and
// ip6tables and by writing the two forwarding switches under /proc. nat_setup reads the old switch
// values before it changes them and returns them in a NatState. store_in_cell keeps that record
// until cleanup_at_shutdown takes it out and hands it to nat_cleanup, which writes the saved
// values back. Set-up and clean-up share the pre_clean commands, so both remove the same chains.
constexpr const char* kIpv4Forward = "/proc/sys/net/ipv4/ip_forward";
constexpr const char* kIpv6Forward = "/proc/sys/net/ipv6/conf/all/forwarding";

std::mutex g_cell_mutex;  // guards g_cell only
std::optional<NatState> g_cell;

// Blank input gives an empty string. e is the index of the last character kept, hence the + 1: for
// " 1\n" both b and e are 1, so one character, "1", is copied.
std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// An unreadable switch counts as "0", so that is what clean-up later writes there. Trimming
// removes the newline the kernel appends, and the saved text is the bare value.
std::string read_switch(const char* path) {
  std::ifstream in(path);
  if (!in) return "0";
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return "0";
  return trim(ss.str());
}

void write_switch(const char* path, const std::string& value) {
  std::ofstream out(path);
  if (out) out << value;  // failures are ignored by design
}

using Args = std::vector<std::string>;

// The result is dropped because these deletions fail whenever the jump or chain does not exist, as
// on a first start.
void run_ignored(const std::string& program, const Args& args) {
  Args argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  (void)process::run(argv);
}

// There are two kinds of failure: the child could not be started, or it ran and exited with a
// non-zero status. In the second case the error carries the arguments and the command's trimmed
// output.
Result<void> run_checked(const std::string& program, const Args& args) {
  Args argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = process::run(argv);
  if (!out) {
    // process::run reports "<program>: <system error>" when the child cannot start.
    return Error{out.error_text()};
  }
  if (out->status != 0) return Error{command_error_text(program, args, out->output)};
  return {};
}

// The order matters, since iptables refuses to delete a chain that is still referenced or still
// holds rules: first the jump goes (-D), then the rules (-F), then the empty chain (-X).
std::vector<Args> pre_clean(const std::string& nat_chain, const std::string& fwd_chain) {
  return {{"-t", "nat", "-D", "POSTROUTING", "-j", nat_chain},
          {"-t", "nat", "-F", nat_chain},
          {"-t", "nat", "-X", nat_chain},
          {"-D", "FORWARD", "-j", fwd_chain},
          {"-F", fwd_chain},
          {"-X", fwd_chain}};
}

// Each chain is created before a rule names it. Traffic from the tunnel to the outbound interface
// is accepted whatever its state, but the way back is open only to packets of known connections.
std::vector<Args> install(const std::string& nat_chain, const std::string& fwd_chain,
                          const std::string& network, const std::string& iface,
                          const std::string& tun) {
  return {{"-t", "nat", "-N", nat_chain},
          {"-t", "nat", "-A", "POSTROUTING", "-j", nat_chain},
          {"-t", "nat", "-A", nat_chain, "-s", network, "-o", iface, "-j", "MASQUERADE"},
          {"-N", fwd_chain},
          {"-A", "FORWARD", "-j", fwd_chain},
          {"-A", fwd_chain, "-i", tun, "-o", iface, "-j", "ACCEPT"},
          {"-A", fwd_chain, "-i", iface, "-o", tun, "-m", "state", "--state",
           "RELATED,ESTABLISHED", "-j", "ACCEPT"}};
}

Result<void> install_family(const std::string& program, const std::string& nat_chain,
                            const std::string& fwd_chain, const std::string& network,
                            const std::string& iface, const std::string& tun) {
  // -N fails on a chain that already exists, so without this step chains left by an earlier run
  // would stop the installation at its first command.
  for (const auto& args : pre_clean(nat_chain, fwd_chain)) run_ignored(program, args);
  for (const auto& args : install(nat_chain, fwd_chain, network, iface, tun)) {
    if (auto r = run_checked(program, args); !r) return r;
  }
  return {};
}

}  // namespace

std::optional<std::string> default_interface(std::string_view output) {
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // A last line without a newline empties the view, which ends the loop after this pass.
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t dev = line.find("dev ");
    if (dev == std::string_view::npos) continue;
    std::string_view rest = line.substr(dev + 4);
    size_t b = rest.find_first_not_of(" \t");
    if (b == std::string_view::npos) continue;
    rest = rest.substr(b);
    return std::string(rest.substr(0, rest.find_first_of(" \t")));
  }
  return std::nullopt;
}

std::string command_error_text(const std::string& program, const std::vector<std::string>& args,
                               std::string_view output) {
  std::string list = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) list += ", ";
    list += "\"" + args[i] + "\"";
  }
  list += "]";
  return program + " " + list + ": " + trim(output);
}

Result<NatState> nat_setup(const std::string& tun, const std::string& vpn_network,
                           const std::optional<std::string>& vpn_network_v6) {
  auto routes = process::run({"ip", "route", "show", "default"});
  if (!routes) {
    // "ip: <error>" from process::run becomes "ip route: <error>".
    std::string text = routes.error_text();
    if (text.rfind("ip: ", 0) == 0) text = text.substr(4);
    return Error{"ip route: " + text};
  }
  auto iface = default_interface(routes->output);
  if (!iface) return Error{"no default interface found"};

  NatState state;
  state.interface = *iface;
  state.tun = tun;
  state.vpn_network = vpn_network;
  // Both switches must be read before the first write below; otherwise the saved value would be
  // the "1" written here, and clean-up would leave forwarding on.
  state.saved_ipv4_forward = read_switch(kIpv4Forward);
  state.saved_ipv6_forward = read_switch(kIpv6Forward);
  write_switch(kIpv4Forward, "1");

  if (auto r = install_family("iptables", "VPN-NAT", "VPN-FWD", vpn_network, *iface, tun); !r) {
    return r.error();
  }
  if (vpn_network_v6) {
    write_switch(kIpv6Forward, "1");
    if (auto r = install_family("ip6tables", "VPN-NAT6", "VPN-FWD6", *vpn_network_v6, *iface, tun);
        !r) {
      return r.error();
    }
    // Set only once the IPv6 rules are all in place, because nat_cleanup uses it to decide whether
    // to touch ip6tables and the IPv6 switch.
    state.vpn_network_v6 = vpn_network_v6;
  }
  return state;
}

void nat_cleanup(const NatState& state) {
  for (const auto& args : pre_clean("VPN-NAT", "VPN-FWD")) run_ignored("iptables", args);
  write_switch(kIpv4Forward, state.saved_ipv4_forward);
  if (state.vpn_network_v6) {
    for (const auto& args : pre_clean("VPN-NAT6", "VPN-FWD6")) run_ignored("ip6tables", args);
    write_switch(kIpv6Forward, state.saved_ipv6_forward);
  }
  log_line("[vpn] NAT rules cleaned up");
}

void store_in_cell(NatState state) {
  std::lock_guard lock(g_cell_mutex);
  // An older record names the same chains, which the new set-up has just pre-cleaned and filled
  // again; cleaning it up now would delete the new rules, so it is simply replaced.
  g_cell = std::move(state);
}

void cleanup_at_shutdown() {
  std::optional<NatState> taken;
  {
    std::lock_guard lock(g_cell_mutex);
    // Swapping with an empty optional leaves the cell empty, so a second call finds nothing to do.
    // The lock ends with this block, and the slow external commands run without it.
    taken.swap(g_cell);
  }
  if (taken) nat_cleanup(*taken);
}

}  // namespace vpn::nat
