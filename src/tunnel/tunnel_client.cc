// Tunnel client entry. The client itself is not part of this build yet: the thread waits for the
// run flag to clear so that the start-up and shutdown sequence behave as they will with it.
#include "tunnel/tunnel_client.h"

#include <chrono>
#include <thread>

namespace vpn::tunnel {

bool start_tunnel_client(std::string server, std::string name, std::string token, RunFlag run) {
  (void)server;
  (void)name;
  (void)token;
  try {
    std::thread([run] {
      while (run->load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace vpn::tunnel
