// Exit-node NAT state cell.
#include "nat/nat.h"

namespace vpn::nat {

void cleanup_at_shutdown() {}

}  // namespace vpn::nat
