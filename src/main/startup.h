// Process entry: the one-shot commands, the start-up sequence, the stop-flag wait and the shutdown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "device_auth/credentials.h"
#include "util/env.h"
#include "util/result.h"

namespace vpn::app {

inline constexpr std::string_view kVersionLine = "vpn-server 1.5.6";
inline constexpr std::string_view kUsageLine = "Usage: vpn-server <config.yaml> | --genkey";

// glibc malloc arenas the node keeps. Control connections run on short-lived threads, and by
// default every overlap of two of them may open another arena that keeps the large answers it
// freed (join answers with thousands of peers) for good: under join churn the resident size grew
// step by step. Two arenas keep it flat; the data plane allocates nothing per packet. An operator's
// MALLOC_ARENA_MAX in the environment wins.
inline constexpr int kMallocArenas = 2;

struct KeyPair {
  std::string private_b64;
  std::string public_b64;
};

// --genkey: 32 bytes from `random_path` (normally /dev/urandom) and their X25519 public key. The
// raw private key is wiped before returning. Errors are "failed to open /dev/urandom: ..." and
// "failed to read /dev/urandom: ...".
Result<KeyPair> generate_keypair(const char* random_path = "/dev/urandom");

// The control section built from account credentials when the file has none: present only when
// the credentials' tunnel_name is not empty and `config` has no control section.
std::optional<config::ControlConfig> auto_control_section(const device_auth::Credentials& creds,
                                                          const config::VpnConfig& config,
                                                          const EnvReader& env);

// "[vpn] starting with address=..., peers=..., exit_node=..."
std::string start_line(const config::VpnConfig& config);

// The whole program; returns the exit status.
int run(int argc, char** argv);

}  // namespace vpn::app
