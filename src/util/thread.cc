/*
 * Runs body on a detached thread that cannot be joined, turning a std::system_error from creation
 * into process exit.
 */
#include "util/thread.h"

#include <system_error>
#include <thread>

#include "util/log.h"

namespace vpn {

void spawn_or_die(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

}  // namespace vpn
