// Device login: registers the server with the account service, shows the operator a URL to open,
// polls until the login is confirmed (at most ten minutes), checks the assigned tunnel server and
// stores the credentials. Also the one exchange it uses with the account service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "device_auth/credentials.h"
#include "util/env.h"
#include "util/result.h"

namespace vpn::device_auth {

inline constexpr std::string_view kRegisterPath = "/api/auth/device";
inline constexpr std::string_view kCheckPath = "/api/auth/device/check";
inline constexpr uint16_t kAccountPort = 443;
// Waiting: one tick a second, a poll every fifth tick starting with the first, 600 ticks at most.
inline constexpr std::chrono::seconds kTick{1};
inline constexpr int kPollEveryTicks = 5;
inline constexpr int kMaxTicks = 600;
inline constexpr std::string_view kTimedOut = "Authentication timed out (10 min). Run again.";

// KORVEL_API_HOST when set (any value), else the built-in account host.
std::string account_host(const EnvReader& env);

// The two request texts, byte for byte.
std::string register_request(std::string_view host, std::string_view server_name);
std::string check_request(std::string_view host, std::string_view device_code);

// The "server_name" sent at registration: the host name file without surrounding white space, or
// "vpn-server" when it cannot be read as text.
std::string server_name(const char* hostname_path = "/etc/hostname");

// Sends one request text over TLS to host:port and returns the body of the answer (everything
// after the first blank line, invalid UTF-8 replaced). The answer is read until the service
// closes, at most 1 MiB. Errors: "resolve: {}", "no address", "invalid hostname", "tls: {}",
// "connect: {}", "write: {}", "no body". The status line is not looked at.
Result<std::string> exchange(const std::string& host, uint16_t port, std::string_view request);

// exchange() with the account service: account_host(env), port 443.
Result<std::string> api_exchange(std::string_view request, const EnvReader& env);

// What the registration answer must hold: "no token" / "no login_url".
struct Registration {
  std::string device_code;
  std::string login_url;
};
Result<Registration> parse_registration(std::string_view body);

// The record of a check answer whose "status" is exactly "confirmed"; nothing otherwise.
std::optional<Credentials> parse_confirmed(std::string_view body);

// What the login talks to. standard() gives the real service, clock and standard error; tests
// put in a scripted service and a sleep that only counts.
struct LoginIo {
  std::function<Result<std::string>(std::string_view request)> exchange;
  std::function<void(std::chrono::seconds)> sleep;
  Print print;
  EnvReader env;
  const char* hostname_path = "/etc/hostname";

  static LoginIo standard(const EnvReader& env);
};

// The whole login. The error text is what the start-up prints after "[korvel] " before it ends
// with status 1: an error of the registration exchange, "no token", "no login_url", the timeout,
// or a record that cannot be stored faithfully.
Result<Credentials> device_login(const LoginIo& io);

}  // namespace vpn::device_auth
