// Background threads of the node: started detached, and a thread that cannot be started ends the
// node with "failed to spawn thread" (a node missing its data plane or API thread is no node).
#pragma once

#include <functional>

namespace vpn {

void spawn_or_die(std::function<void()> body);

}  // namespace vpn
