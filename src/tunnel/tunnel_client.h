// The outbound tunnel client: keeps one TLS connection to the tunnel service while the run flag is
// set, reconnecting with back-off, and serves the control API and relay streams over it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vpn::tunnel {

using RunFlag = std::shared_ptr<std::atomic<bool>>;

struct TunnelParams {
  std::string server;  // "host" or "host:port"
  std::string name;
  std::string token;  // empty: DATA payloads travel unsealed
};

// Names the TLS server and connection target when the tunnel server is an address literal.
inline constexpr const char* kTunnelHostnameEnv = "TUNNEL_HOSTNAME";
inline constexpr uint16_t kDefaultTunnelPort = 443;
inline constexpr std::chrono::seconds kTunnelConnectTimeout{10};

// Where a tunnel server text leads: the name to resolve and verify, and the port (a number past
// 65535 is kept and fails resolution).
struct TunnelTarget {
  std::string name;
  uint32_t port = kDefaultTunnelPort;
};
TunnelTarget tunnel_target(std::string_view tunnel_server,
                           const std::optional<std::string>& tunnel_hostname);

// The AUTH frame: name, one 0x00 byte, token.
std::vector<uint8_t> auth_frame(std::string_view name, std::string_view token);

// Judges the one authentication read: the length of the AUTH_OK frame at its start (the bytes
// after it are the first frames of the connection), or the attempt's error text.
Result<size_t> check_auth_response(std::span<const uint8_t> read);

// The outer loop's next delay: 1 s after a clean end; after an error twice the last, at most 30 s.
std::chrono::milliseconds next_delay(std::chrono::milliseconds last, bool clean_end);

// The outer loop with its parts injected (tests drive it with a fake attempt and sleep).
struct LoopParts {
  std::function<Result<void>()> attempt;                  // connect_and_serve
  std::function<void(std::chrono::milliseconds)> sleep;   // monotonic
  std::function<void(std::string_view)> log;
};
void run_tunnel_loop(const TunnelParams& params, const std::atomic<bool>& run, const LoopParts& parts);

// One connection attempt and, once authenticated, the connection's whole life. Returns normally
// when a serving connection ends or the run flag clears, otherwise the attempt's error text.
Result<void> connect_and_serve(const TunnelParams& params, const std::atomic<bool>& run);

// The thread body: the outer loop with the real attempt, sleep and log.
void run_tunnel(TunnelParams params, RunFlag run);

// Starts run_tunnel on a detached thread. Returns false when the thread could not be created.
bool start_tunnel_client(std::string server, std::string name, std::string token, RunFlag run);

}  // namespace vpn::tunnel
