// Exit-node NAT: the process-wide cell that holds the installed NAT state until shutdown.
#pragma once

namespace vpn::nat {

// Takes the NAT state out of its cell (leaving it empty) and, when there was one, removes the rules
// and restores the forwarding switches. Called once by the shutdown sequence.
void cleanup_at_shutdown();

}  // namespace vpn::nat
