// The status views. Each reads the shared structures afresh; a list is not an atomic snapshot of
// the table (peers are read one after the other).
#include "control/handlers_status.h"

#include <nlohmann/json.hpp>

#include <cstring>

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

// The PeerInfo text with the counters cut out, remade only when the endpoint, name or version
// changed since (the key, routes and joined_at never change once the entry is in the table).
size_t make_info(const peer::PeerEntry& e, const peer::PeerViews& v, std::string& s,
                 uint32_t* cuts) {
  JsonOut out(s);
  out.begin_object().key("public_key").string(e.key).key("allowed_ips").begin_array();
  for (const auto& r : e.allowed_v4) write_route(out, r);
  for (const auto& r : e.allowed_v6) out.string(peer::route_text(r));
  out.end_array().key("endpoint");
  write_endpoint(out, v.endpoint);
  s.append(",\"tx_bytes\":");
  cuts[0] = static_cast<uint32_t>(s.size());
  s.append(",\"rx_bytes\":");
  cuts[1] = static_cast<uint32_t>(s.size());
  s.append(",\"last_handshake\":");
  cuts[2] = static_cast<uint32_t>(s.size());
  s.append(",\"joined_at\":");
  append_json_number(s, e.joined_at);
  s.append(",\"name\":");
  append_text(s, e.name);
  s.append(",\"version\":");
  append_text(s, e.version);
  s.push_back('}');
  return 3;
}

size_t make_mesh(const peer::PeerEntry& e, const peer::PeerViews& v, std::string& s, uint32_t*) {
  JsonOut out(s);
  out.begin_object().key("public_key").string(e.key).key("endpoint");
  write_endpoint(out, v.endpoint);
  out.key("allowed_ips").begin_array();
  for (const auto& r : e.allowed_v4) write_route(out, r);
  out.end_array().key("name");
  append_text(out.raw_value(), e.name);
  out.end_object();
  return 0;
}

// At most what put_peer_info writes for a text: the text and three numbers of 20 digits.
size_t peer_info_bound(const peer::ViewText& t) { return t.text().size() + 3 * 20; }

// The PeerInfo object at p: the cached text with the counters spliced in. Returns the end.
char* put_peer_info(char* p, const peer::ViewText& t, const uint64_t (&counters)[3]) {
  const char* text = t.text().data();
  size_t from = 0;
  for (size_t i = 0; i < 3; ++i) {
    const size_t cut = t.cut(i);
    std::memcpy(p, text + from, cut - from);
    p = put_json_number(p + (cut - from), counters[i]);
    from = cut;
  }
  const size_t rest = t.text().size() - from;
  std::memcpy(p, text + from, rest);
  return p + rest;
}

// The counters change with every packet: always read afresh, spliced into the cached text.
const peer::ViewText& info_text(const peer::PeerTable& table, const peer::PeerEntry& e,
                                uint64_t (&counters)[3]) {
  counters[0] = e.tx_bytes.load(std::memory_order_relaxed);
  counters[1] = e.rx_bytes.load(std::memory_order_relaxed);
  counters[2] = e.last_handshake.load(std::memory_order_relaxed);
  return table.view_text(e, peer::ViewKind::info, &make_info);
}

// A JSON array of the listed entries that keep(e) accepts, each written by write(out, table, e);
// their cached texts of `kind` are fetched ahead.
template <typename Keep, typename Write>
void write_list(OutBuffer& out, const peer::PeerTable& table, peer::ViewKind kind, Keep&& keep,
                Write&& write) {
  // Typical sizes: ~235 bytes per PeerInfo, ~150 per mesh object.
  out.reserve_more(2 + table.count() * (kind == peer::ViewKind::info ? 256 : 160));
  out.push_back('[');
  bool first = true;
  table.for_each_listed(kind, [&](const peer::PeerEntry& e) {
    if (!keep(e)) return;
    if (!first) out.push_back(',');
    first = false;
    write(out, table, e);
  });
  out.push_back(']');
}

// The peer list as the caller may see it: an Admin every peer, a Device the peers it owns (one
// with an empty device id none).
void write_peer_list(OutBuffer& out, const ControlContext& ctx, const AuthIdentity& who) {
  if (!ctx.peer_table || (!who.is_admin() && who.device_id.empty())) {
    out.append("[]");
  } else {
    write_info_list(out, *ctx.peer_table, who.is_admin() ? nullptr : &who.device_id);
  }
}

}  // namespace

void write_peer_info(OutBuffer& out, const peer::PeerTable& table, const peer::PeerEntry& e) {
  uint64_t counters[3];
  const peer::ViewText& t = info_text(table, e, counters);
  out.commit_to(put_peer_info(out.room(peer_info_bound(t)), t, counters));
}

void write_mesh_peer(OutBuffer& out, const peer::PeerTable& table, const peer::PeerEntry& e) {
  out.append(table.view_text(e, peer::ViewKind::mesh, &make_mesh).text());
}

void write_info_list(OutBuffer& out, const peer::PeerTable& table, const std::string* owner) {
  write_list(
      out, table, peer::ViewKind::info,
      [&](const peer::PeerEntry& e) {
        return owner == nullptr ||
               e.owner.with([&](const peer::Owner& o) { return o.device_id == *owner; });
      },
      [](OutBuffer& o, const peer::PeerTable& t, const peer::PeerEntry& e) {
        write_peer_info(o, t, e);
      });
}

void write_mesh_list(OutBuffer& out, const peer::PeerTable& table, const peer::PeerEntry* skip) {
  write_list(
      out, table, peer::ViewKind::mesh, [&](const peer::PeerEntry& e) { return &e != skip; },
      [](OutBuffer& o, const peer::PeerTable& t, const peer::PeerEntry& e) {
        write_mesh_peer(o, t, e);
      });
}

std::string peer_list_json(const ControlContext& ctx, const AuthIdentity& who) {
  OutBuffer body;
  write_peer_list(body, ctx, who);
  return std::string(body.view());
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
  OutBuffer body;
  write_peer_list(body, ctx, call.identity);
  return answer(ctx, call, 200, body.view());
}

Result<void> handle_topology(const ControlContext& ctx, const RouteCall& call) {
  OutBuffer body;
  write_peer_list(body, ctx, AuthIdentity::admin());
  return answer(ctx, call, 200, body.view());
}

Result<void> handle_mesh_peers(const ControlContext& ctx, const RouteCall& call) {
  OutBuffer body;
  body.append("{\"peers\":");
  if (ctx.peer_table) {
    write_mesh_list(body, *ctx.peer_table);
  } else {
    body.append("[]");
  }
  body.push_back('}');
  return answer(ctx, call, 200, body.view());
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
