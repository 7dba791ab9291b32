// The one-shot remote-shutdown thread.
#include "control/shutdown.h"

#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "util/log.h"
#include "util/process.h"

namespace vpn::control {

void start_remote_shutdown_thread() {
  try {
    std::thread([] {
      // The "shutting_down" answer has been written before this thread started.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      log_line("[vpn] shutdown requested via API");
      (void)process::run({"systemctl", "disable", kServiceUnit});
      (void)process::run({"systemctl", "stop", kServiceUnit});
      // Other threads are still running: no static destructors, no atexit handlers.
      ::_exit(0);
    }).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

}  // namespace vpn::control
