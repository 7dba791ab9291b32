// The one-shot remote-shutdown thread.
#include "control/shutdown.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "util/log.h"
#include "util/process.h"
#include "util/thread.h"

namespace vpn::control {

void start_remote_shutdown_thread() {
  spawn_or_die([] {
    // The "shutting_down" answer has been written before this thread started.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    log_line("[vpn] shutdown requested via API");
    (void)process::run({"systemctl", "disable", kServiceUnit});
    (void)process::run({"systemctl", "stop", kServiceUnit});
    // Other threads are still running: no static destructors, no atexit handlers.
    ::_exit(0);
  });
}

}  // namespace vpn::control
