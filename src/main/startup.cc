// Start-up sequence, in order:
//   1. one-shot commands (--version / -v, --genkey)
//   2. credentials: self-hosted mode, or account mode (credentials file, else device login)
//   3. configuration path: first argument, else VPN_CONFIG, else the usage line
//   4. load_config; 5. auto-configured control section; 6. validate again
//   7. the start line; 8. server assembly, RunFlag; 9. tunnel client
//   10. SIGINT / SIGTERM handler; 11. one-second stop-flag wait; 12. shutdown
#include "main/startup.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>

#include "device_auth/device_login.h"
#include "lib/server.h"
#include "nat/nat.h"
#include "tunnel/tunnel_client.h"
#include "util/base64.h"
#include "util/crypto.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/utf8.h"

namespace vpn::app {
namespace {

// Written only by the signal handler, read by the main thread's wait loop.
std::atomic<uint8_t> g_stop{0};

extern "C" void on_stop_signal(int) { g_stop.exchange(1); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Reads exactly out.size() bytes; retries reads interrupted by a signal.
Result<void> read_exact(int fd, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{std::strerror(errno)};
    if (n == 0) return Error{"unexpected end of file"};
    done += static_cast<size_t>(n);
  }
  return {};
}

int genkey() {
  auto pair = generate_keypair();
  if (!pair) {
    log_line(pair.error_text());
    return 1;
  }
  log_line("Private: " + pair->private_b64);
  log_line("Public:  " + pair->public_b64);
  crypto::wipe(pair->private_b64.data(), pair->private_b64.size());
  return 0;
}

void install_stop_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// Starts the tunnel client in self-hosted mode when RELAY_SERVER and RELAY_NAME are both set and
// non-empty. Returns the token it was started with, for the relay's fallback secret.
struct TunnelPlan {
  std::string server, name, token;
  std::string started_line;
};

std::optional<TunnelPlan> self_hosted_tunnel(const EnvReader& env) {
  auto server = env("RELAY_SERVER");
  auto name = env("RELAY_NAME");
  if (!server || !name) return std::nullopt;
  std::string token = env("RELAY_TOKEN").value_or("");
  if (server->empty() || name->empty()) return std::nullopt;
  return TunnelPlan{*server, *name, token, "[korvel] self-hosted relay registration → " + *server};
}

// Account mode: the tunnel the credentials name, when they have both a name and a server.
std::optional<TunnelPlan> account_tunnel(const device_auth::Credentials& creds) {
  if (creds.tunnel_name.empty() || creds.tunnel_server.empty()) return std::nullopt;
  return TunnelPlan{creds.tunnel_server, creds.tunnel_name, creds.tunnel_token,
                    "[korvel] tunnel started → " + creds.tunnel_server};
}

}  // namespace

Result<KeyPair> generate_keypair(const char* random_path) {
  UniqueFd fd(::open(random_path, O_RDONLY | O_CLOEXEC));
  if (!fd) return Error{std::string("failed to open /dev/urandom: ") + std::strerror(errno)};
  crypto::SecretKey priv;
  auto r = read_exact(fd.get(), priv.bytes());
  if (!r) return Error{"failed to read /dev/urandom: " + r.error_text()};
  fd.reset();
  auto pub = crypto::x25519_public(priv);
  if (!pub) return pub.error();
  // `priv` wipes itself when it goes out of scope.
  return KeyPair{base64::encode(priv.bytes()), base64::encode(*pub)};
}

std::optional<config::ControlConfig> auto_control_section(const device_auth::Credentials& creds,
                                                          const config::VpnConfig& config,
                                                          const EnvReader& env) {
  if (creds.tunnel_name.empty() || config.control) return std::nullopt;
  config::ControlConfig c;
  c.listen = env("KORVEL_CONTROL_LISTEN").value_or("127.0.0.1:9190");
  c.auth_token = creds.vpn_token.empty() ? creds.token : creds.vpn_token;
  c.max_peers = creds.max_peers;
  c.server_id = creds.server_id;
  if (auto billing = env("KORVEL_BILLING_API")) {
    c.billing_api = *billing;
  } else {
    c.billing_api = "https://api." + env("KORVEL_API_HOST").value_or(device_auth::kDefaultApiHost);
  }
  if (auto origin = env("KORVEL_DASHBOARD_ORIGIN")) c.allowed_origin = *origin;
  if (auto verify = env("KORVEL_VERIFY_DEVICE_TOKENS")) {
    c.verify_device_tokens = lower(*verify) == "true" || *verify == "1";
  }
  c.rate_limit_per_min = 120;
  c.peer_ttl_hours = 24;
  c.token_rotate_hours = 0;
  c.device_verify_cache_secs = 60;
  c.max_connections = 512;
  return c;
}

std::string start_line(const config::VpnConfig& config) {
  return "[vpn] starting with address=" + config.address +
         ", peers=" + std::to_string(config.peers.size()) +
         ", exit_node=" + (config.exit_node ? "true" : "false");
}

int run(int argc, char** argv) {
  // Every argument must be valid UTF-8 before anything else happens.
  for (int i = 1; i < argc; ++i) {
    if (!is_valid_utf8(argv[i])) {
      log_line("Error: argument " + std::to_string(i) + " is not valid UTF-8");
      return 1;
    }
  }
  std::optional<std::string> first;
  if (argc > 1) first = argv[1];
  if (!env_get("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, kMallocArenas);

  // 1. One-shot commands.
  if (first && (*first == "-v" || *first == "--version")) {
    log_line(kVersionLine);
    return 0;
  }
  if (first && *first == "--genkey") return genkey();

  // 2. Credentials.
  const EnvReader env = env_get;
  const bool self_hosted = env("KORVEL_SELF_HOSTED").has_value();
  std::optional<device_auth::Credentials> creds;
  if (self_hosted) {
    log_line("[korvel] self-hosted mode — device authentication skipped");
  } else {
    creds = device_auth::load_credentials(env, log_line);
    if (!creds) {
      auto login = device_auth::device_login(device_auth::LoginIo::standard(env));
      if (!login) fatal("[korvel] " + login.error_text());
      creds = std::move(login).value();
    }
  }

  // 3. Configuration path.
  std::string path;
  if (first) {
    path = *first;
  } else if (auto from_env = env("VPN_CONFIG")) {
    path = *from_env;
  } else {
    log_line(kUsageLine);
    return 1;
  }

  // 4. Load, substitute, parse, validate.
  auto loaded = config::load_config(path);
  if (!loaded) {
    log_line("Error: " + loaded.error_text());
    return 1;
  }
  config::VpnConfig cfg = std::move(loaded).value();

  // 5. and 6. Auto-configured control section, then the same rules again.
  if (creds) {
    if (auto section = auto_control_section(*creds, cfg, env)) {
      cfg.control = std::move(section);
      log_line("[korvel] auto-configured control API on " + cfg.control->listen);
    }
  }
  if (auto valid = config::validate(cfg); !valid) {
    log_line("Error: " + valid.error_text());
    return 1;
  }

  // 7. and 8. Start line, server assembly, RunFlag.
  log_line(start_line(cfg));
  std::optional<TunnelPlan> tunnel;
  if (self_hosted) tunnel = self_hosted_tunnel(env);
  if (creds) tunnel = account_tunnel(*creds);
  if (tunnel) lib::set_relay_fallback_secret(tunnel->token);
  lib::start_server(cfg);
  auto run_flag = std::make_shared<std::atomic<bool>>(true);

  // 9. Tunnel client.
  if (tunnel) {
    if (!tunnel::start_tunnel_client(tunnel->server, tunnel->name, tunnel->token, run_flag)) {
      log_line("failed to spawn thread");
      return 1;
    }
    log_line(tunnel->started_line);
  }

  // 10. and 11. Wait for SIGINT or SIGTERM, looking at the flag once a second.
  install_stop_handler();
  while (g_stop.load() == 0) std::this_thread::sleep_for(std::chrono::seconds(1));

  // 12. Shutdown: only the tunnel client is told to stop; the process exit ends the rest.
  log_line("[vpn] shutting down...");
  run_flag->store(false);
  nat::cleanup_at_shutdown();
  return 0;
}

}  // namespace vpn::app
