// Runs a child process (ip, iptables, systemctl) without a shell, waits for it and returns its exit
// status and output. Arguments are passed as a vector, never through a shell, so no text that
// reaches them can change what runs.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace vpn::process {

struct Outcome {
  int status = -1;      // exit status; 128 + signal number when the child was killed
  std::string output;   // standard output followed by standard error, capped at 64 KiB
};

// Looks the program up on PATH. Fails only when the child could not be started.
Result<Outcome> run(const std::vector<std::string>& argv);

}  // namespace vpn::process
