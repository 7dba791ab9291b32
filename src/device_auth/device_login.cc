// The device login, in order: register (POST, device code and login URL), show the URL, wait
// (one tick a second, a check every fifth tick, 600 ticks at most), take the confirmed record if
// its tunnel server is allowed, store it, report it. The exchange below opens one TLS connection
// per request: resolve, TLS set-up, connect, write, read to the end, cut the body.
#include "device_auth/device_login.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "http/tls.h"
#include "http/transport.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/text_file.h"
#include "util/utf8.h"

namespace vpn::device_auth {
namespace {

using nlohmann::json;

// A host name is at most 64 bytes; a larger file is not a host name file.
constexpr size_t kMaxHostnameFileBytes = 65536;

void wipe(std::string& s) { crypto::wipe(s.data(), s.size()); }

// The member's text, or "" when it is missing or not a JSON text.
std::string text_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

uint64_t max_peers_member(const json& object) {
  auto it = object.find("max_peers");
  if (it == object.end() || !it->is_number_integer()) return kDefaultMaxPeers;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  const int64_t v = it->get<int64_t>();  // "-0" is the only negative form worth zero
  return v >= 0 ? static_cast<uint64_t>(v) : kDefaultMaxPeers;
}

// Stores the accepted record and reports it.
Result<Credentials> finish(const LoginIo& io, Credentials c) {
  auto stored = store_credentials(c, credential_paths(io.env));
  if (!stored) return stored.error();
  if (*stored) io.print("  Auth saved to " + **stored);
  io.print("  Authenticated as " + c.email);
  io.print("");
  return c;
}

}  // namespace

std::string account_host(const EnvReader& env) {
  return env("KORVEL_API_HOST").value_or(kDefaultApiHost);
}

std::string register_request(std::string_view host, std::string_view server_name) {
  const std::string body =
      json{{"server_name", server_name}}.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out = "POST ";
  out.append(kRegisterPath).append(" HTTP/1.1\r\nHost: ").append(host);
  out.append("\r\nContent-Type: application/json\r\nContent-Length: ");
  out.append(std::to_string(body.size())).append("\r\nConnection: close\r\n\r\n").append(body);
  return out;
}

std::string check_request(std::string_view host, std::string_view device_code) {
  std::string out = "GET ";
  out.append(kCheckPath).append(" HTTP/1.1\r\nHost: ").append(host);
  out.append("\r\nX-Device-Token: ").append(device_code);
  out.append("\r\nConnection: close\r\n\r\n");
  return out;
}

std::string server_name(const char* hostname_path) {
  auto text = read_text_file(hostname_path, kMaxHostnameFileBytes, "too large");
  return text ? std::string(trim_ws(*text)) : std::string("vpn-server");
}

Result<std::string> exchange(const std::string& host, uint16_t port, std::string_view request) {
  auto address = http::resolve_first(host, port);
  if (!address) return address.error();
  auto fd = http::tcp_socket(*address);  // outlives the stream, which does not own it
  if (!fd) return fd.error();
  // The TLS side comes before the connection: a host that cannot be a server name is refused
  // without connecting.
  auto stream = tls::TlsStream::connect(fd->get(), host);
  if (!stream) return stream.error();
  if (auto c = http::connect_within(fd->get(), *address); !c) return c.error();
  if (auto w = (*stream)->write_all(request); !w) return Error{"write: " + w.error_text()};
  std::string raw = http::read_capped(**stream);
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) {
    wipe(raw);
    return Error{"no body"};
  }
  std::string body = to_utf8_lossy(std::string_view(raw).substr(end + 4));
  wipe(raw);
  return body;
}

Result<std::string> api_exchange(std::string_view request, const EnvReader& env) {
  return exchange(account_host(env), kAccountPort, request);
}

Result<Registration> parse_registration(std::string_view body) {
  const json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  const bool object = j.is_object();
  auto token = object ? j.find("token") : j.end();
  if (!object || token == j.end() || !token->is_string()) return Error{"no token"};
  auto url = j.find("login_url");
  if (url == j.end() || !url->is_string()) return Error{"no login_url"};
  return Registration{token->get<std::string>(), url->get<std::string>()};
}

std::optional<Credentials> parse_confirmed(std::string_view body) {
  const json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || text_member(j, "status") != "confirmed") return std::nullopt;
  Credentials c;
  c.customer_id = text_member(j, "customer_id");
  c.email = text_member(j, "email");
  c.token = text_member(j, "token");
  c.server_id = text_member(j, "server_id");
  c.tunnel_name = text_member(j, "tunnel_name");
  c.tunnel_token = text_member(j, "tunnel_token");
  c.tunnel_server = text_member(j, "tunnel_server");
  c.vpn_token = text_member(j, "vpn_token");
  c.max_peers = max_peers_member(j);
  return c;
}

LoginIo LoginIo::standard(const EnvReader& env) {
  LoginIo io;
  io.exchange = [env](std::string_view request) { return api_exchange(request, env); };
  io.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };  // resumes after EINTR
  io.print = [](std::string_view line) { log_line(line); };
  io.env = env;
  return io;
}

Result<Credentials> device_login(const LoginIo& io) {
  io.print("[korvel] No authentication found. Starting device login...");
  io.print("");
  const std::string host = account_host(io.env);
  auto answer = io.exchange(register_request(host, server_name(io.hostname_path)));
  if (!answer) return answer.error();
  auto registration = parse_registration(*answer);
  if (!registration) return registration.error();

  io.print("  Open this URL in your browser:");
  io.print("");
  io.print("    " + registration->login_url);
  io.print("");
  io.print("  Waiting for authentication...");

  const std::string check = check_request(host, registration->device_code);
  for (int tick = 0; tick < kMaxTicks; ++tick) {
    io.sleep(kTick);
    if (tick % kPollEveryTicks != 0) continue;
    // A failed exchange, an answer that is not a confirmation and a tunnel server we may not
    // trust all count as a poll without result; none is shown.
    auto body = io.exchange(check);
    if (!body) continue;
    std::optional<Credentials> record = parse_confirmed(*body);
    wipe(*body);
    if (!record || !tunnel_server_allowed(record->tunnel_server, io.env)) continue;
    return finish(io, std::move(*record));
  }
  return Error{std::string(kTimedOut)};
}

}  // namespace vpn::device_auth
