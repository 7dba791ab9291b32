// The status views. Each reads the shared structures afresh; a list is not an atomic snapshot of
// the table (peers are read one after the other).
#include "control/handlers_status.h"

#include <nlohmann/json.hpp>

#include "control/handler_support.h"
#include "http/http_client.h"
#include "stun/stun.h"
#include "wireguard/metrics.h"

namespace vpn::control {
namespace {

// Dotted IPv4 text into `buf` (at least 16 bytes); returns the length. The answers list every
// peer, so the common IPv4 texts are written without building temporary strings.
size_t format_v4(char* buf, uint32_t a) {
  char* p = buf;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned octet = (a >> shift) & 0xFF;
    if (octet >= 100) *p++ = static_cast<char>('0' + octet / 100);
    if (octet >= 10) *p++ = static_cast<char>('0' + octet / 10 % 10);
    *p++ = static_cast<char>('0' + octet % 10);
    if (shift != 0) *p++ = '.';
  }
  return static_cast<size_t>(p - buf);
}

size_t format_unsigned(char* buf, unsigned v) {
  char tmp[12];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  return n;
}

void write_route(JsonOut& out, const peer::V4Route& r) {
  char buf[24];
  size_t n = format_v4(buf, r.network);
  buf[n++] = '/';
  n += format_unsigned(buf + n, r.prefix);
  out.string(std::string_view(buf, n));
}

void write_endpoint(JsonOut& out, const std::optional<peer::Endpoint>& ep) {
  if (!ep) {
    out.null();
  } else if (ep->is_v4()) {
    char buf[24];
    uint32_t a = (uint32_t{ep->addr[0]} << 24) | (uint32_t{ep->addr[1]} << 16) |
                 (uint32_t{ep->addr[2]} << 8) | ep->addr[3];
    size_t n = format_v4(buf, a);
    buf[n++] = ':';
    n += format_unsigned(buf + n, ep->port);
    out.string(std::string_view(buf, n));
  } else {
    out.string(ep->to_text());
  }
}

void append_text(std::string& s, const peer::Watched<std::string>& field) {
  field.with([&](const std::string& t) { append_json_string(s, t); });
}

// The PeerInfo text with the counters left out, remade only when the endpoint, name or version
// changed since (the key, routes and joined_at never change once the entry is in the table).
void refresh_info(const peer::PeerEntry& e, peer::PeerViews& v) {
  const uint64_t stamp = e.changes.load(std::memory_order_acquire);
  if (v.info_stamp == stamp) return;
  std::string& s = v.info;
  s.clear();
  JsonOut out(s);
  out.begin_object().key("public_key").string(e.key).key("allowed_ips").begin_array();
  for (const auto& r : e.allowed_v4) write_route(out, r);
  for (const auto& r : e.allowed_v6) out.string(peer::route_text(r));
  out.end_array().key("endpoint");
  write_endpoint(out, v.endpoint);
  s.append(",\"tx_bytes\":");
  v.info_cuts[0] = s.size();
  s.append(",\"rx_bytes\":");
  v.info_cuts[1] = s.size();
  s.append(",\"last_handshake\":");
  v.info_cuts[2] = s.size();
  s.append(",\"joined_at\":");
  append_json_number(s, e.joined_at);
  s.append(",\"name\":");
  append_text(s, e.name);
  s.append(",\"version\":");
  append_text(s, e.version);
  s.push_back('}');
  v.info_stamp = stamp;
  e.info_hint.store(s.data(), std::memory_order_relaxed);
}

void refresh_mesh(const peer::PeerEntry& e, peer::PeerViews& v) {
  const uint64_t stamp = e.changes.load(std::memory_order_acquire);
  if (v.mesh_stamp == stamp) return;
  v.mesh.clear();
  JsonOut out(v.mesh);
  out.begin_object().key("public_key").string(e.key).key("endpoint");
  write_endpoint(out, v.endpoint);
  out.key("allowed_ips").begin_array();
  for (const auto& r : e.allowed_v4) write_route(out, r);
  out.end_array().key("name");
  append_text(out.raw_value(), e.name);
  out.end_object();
  v.mesh_stamp = stamp;
}

// Every entry in the table's listing order (the texts are kept per entry, so the walk needs no
// snapshot of shared pointers and no session lock).
template <typename Fn>
void for_each_peer(const ControlContext& ctx, Fn&& fn) {
  if (ctx.peer_table) ctx.peer_table->for_each_listed(std::forward<Fn>(fn));
}

}  // namespace

void write_peer_info(JsonOut& out, const peer::PeerEntry& e) {
  std::string& s = out.raw_value();
  // The counters change with every packet: always read afresh, spliced into the cached text.
  const uint64_t counters[3] = {e.tx_bytes.load(std::memory_order_relaxed),
                                e.rx_bytes.load(std::memory_order_relaxed),
                                e.last_handshake.load(std::memory_order_relaxed)};
  e.views.with([&](peer::PeerViews& v) {
    refresh_info(e, v);
    const char* text = v.info.data();
    size_t from = 0;
    for (int i = 0; i < 3; ++i) {
      s.append(text + from, v.info_cuts[i] - from);
      append_json_number(s, counters[i]);
      from = v.info_cuts[i];
    }
    s.append(text + from, v.info.size() - from);
  });
}

void write_mesh_peer(JsonOut& out, const peer::PeerEntry& e) {
  std::string& s = out.raw_value();
  e.views.with([&](peer::PeerViews& v) {
    refresh_mesh(e, v);
    s.append(v.mesh);
  });
}

std::string peer_list_json(const ControlContext& ctx, const AuthIdentity& who) {
  std::string body;
  JsonOut out(body);
  out.begin_array();
  if (who.is_admin()) {
    if (ctx.peer_table) body.reserve(64 + ctx.peer_table->count() * 256);
    for_each_peer(ctx, [&](const peer::PeerEntry& e) { write_peer_info(out, e); });
  } else if (!who.device_id.empty()) {
    // A Device sees the peers it owns; one with an empty device id sees nothing.
    for_each_peer(ctx, [&](const peer::PeerEntry& e) {
      bool own = e.owner.with([&](const peer::Owner& o) { return o.device_id == who.device_id; });
      if (own) write_peer_info(out, e);
    });
  }
  out.end_array();
  return body;
}

std::string metrics_text(const ControlContext& ctx) {
  const wireguard::Metrics zero{};
  const wireguard::Metrics& m = ctx.metrics ? *ctx.metrics : zero;
  const std::pair<const char*, const std::atomic<uint64_t>*> lines[] = {
      {"vpn_peers_total", &m.peers},
      {"vpn_tx_bytes_total", &m.tx_bytes},
      {"vpn_rx_bytes_total", &m.rx_bytes},
      {"vpn_encrypt_errors_total", &m.encrypt_errors},
      {"vpn_decrypt_errors_total", &m.decrypt_errors},
      {"vpn_handshakes_total", &m.handshakes},
      {"vpn_relay_bytes_total", &m.relay_bytes},
  };
  std::string text;
  for (const auto& [name, counter] : lines) {
    text += name;
    text += ' ';
    text += std::to_string(counter->load(std::memory_order_relaxed));
    text += '\n';
  }
  return text;
}

Result<void> handle_peer_list(const ControlContext& ctx, const RouteCall& call) {
  return answer(ctx, call, 200, peer_list_json(ctx, call.identity));
}

Result<void> handle_topology(const ControlContext& ctx, const RouteCall& call) {
  return answer(ctx, call, 200, peer_list_json(ctx, AuthIdentity::admin()));
}

Result<void> handle_mesh_peers(const ControlContext& ctx, const RouteCall& call) {
  std::string body;
  JsonOut out(body);
  out.begin_object().key("peers").begin_array();
  for_each_peer(ctx, [&](const peer::PeerEntry& e) { write_mesh_peer(out, e); });
  out.end_array().end_object();
  return answer(ctx, call, 200, body);
}

Result<void> handle_metrics(const ControlContext& ctx, const RouteCall& call) {
  return answer(ctx, call, 200, metrics_text(ctx));
}

Result<void> handle_stun(const ControlContext& ctx, const RouteCall& call) {
  stun::StunStatus::View view;
  uint64_t discoveries = 0, failures = 0;
  if (ctx.stun_state) {
    view = ctx.stun_state->read();
    discoveries = ctx.stun_state->discoveries();
    failures = ctx.stun_state->failures();
  }
  std::string body;
  JsonOut(body)
      .begin_object()
      .key("endpoint")
      .string(view.endpoint ? view.endpoint->to_text() : std::string())
      .key("last_update")
      .number(view.last_update)
      .key("discoveries")
      .number(discoveries)
      .key("failures")
      .number(failures)
      .end_object();
  return answer(ctx, call, 200, body);
}

GeoFields geo_fields_from(std::string_view json_body) {
  GeoFields g;
  // The service's answer is read leniently (a repeated key: the last one counts).
  auto obj = nlohmann::json::parse(json_body.begin(), json_body.end(), nullptr,
                                   /*allow_exceptions=*/false);
  if (obj.is_discarded() || !obj.is_object()) return g;
  // The first candidate present decides; a present non-string value gives the empty text.
  auto pick = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      auto it = obj.find(n);
      if (it == obj.end()) continue;
      return it->is_string() ? it->get<std::string>() : std::string();
    }
    return std::string();
  };
  g.country = pick({"country_name", "country"});
  g.city = pick({"city"});
  g.region = pick({"region", "region_name"});
  g.isp = pick({"isp", "org", "organization"});
  return g;
}

Result<void> handle_geo(const ControlContext& ctx, const RouteCall& call) {
  std::string address(call.client);
  if (ctx.stun_state) {
    if (auto ep = ctx.stun_state->read().endpoint) address = ep->ip_text();
  }
  std::string base = ctx.billing_api;
  while (!base.empty() && base.back() == '/') base.pop_back();
  GeoFields g;
  if (!base.empty()) {
    std::string url = base + "/api/geoip/" + address;
    auto resp = http::HttpClient{}.request({.method = "GET", .url = url});
    if (resp && resp->status == 200) g = geo_fields_from(resp->body);
  }
  std::string body;
  JsonOut(body)
      .begin_object()
      .key("ip")
      .string(address)
      .key("country")
      .string(g.country)
      .key("city")
      .string(g.city)
      .key("region")
      .string(g.region)
      .key("isp")
      .string(g.isp)
      .end_object();
  return answer(ctx, call, 200, body);
}

}  // namespace vpn::control
