// The read-only views: peer list, topology, mesh peers, metrics, STUN status and geo-IP; and the
// PeerInfo and mesh-peer objects that the join answer embeds as well.
#pragma once

#include <string>

#include "control/context.h"
#include "control/json_out.h"
#include "peer/peer_table.h"
#include "util/out_buffer.h"

namespace vpn::control {

// The peer objects, written from the texts `table` caches for its entries; each only from inside
// a walk over the table's listing (for_each_listed), with no separator before it.
// {"public_key","allowed_ips" (IPv4 then IPv6),"endpoint" (string or null),"tx_bytes","rx_bytes",
//  "last_handshake","joined_at","name","version"}
void write_peer_info(OutBuffer& out, const peer::PeerTable& table, const peer::PeerEntry& e);
// {"public_key","endpoint","allowed_ips" (IPv4 only),"name"}
void write_mesh_peer(OutBuffer& out, const peer::PeerTable& table, const peer::PeerEntry& e);

// JSON arrays of them over the whole listing: the PeerInfo of every entry, or with `owner` of
// the entries whose owner device id equals it; the mesh object of every entry but `skip`.
void write_info_list(OutBuffer& out, const peer::PeerTable& table,
                     const std::string* owner = nullptr);
void write_mesh_list(OutBuffer& out, const peer::PeerTable& table,
                     const peer::PeerEntry* skip = nullptr);

// The geo fields taken from the account service's answer body (empty on anything unusable).
struct GeoFields {
  std::string country, city, region, isp;
};
GeoFields geo_fields_from(std::string_view json_body);

Result<void> handle_peer_list(const ControlContext& ctx, const RouteCall& call);
Result<void> handle_topology(const ControlContext& ctx, const RouteCall& call);
Result<void> handle_mesh_peers(const ControlContext& ctx, const RouteCall& call);
Result<void> handle_metrics(const ControlContext& ctx, const RouteCall& call);
Result<void> handle_stun(const ControlContext& ctx, const RouteCall& call);
Result<void> handle_geo(const ControlContext& ctx, const RouteCall& call);

// Bodies, exposed for tests and the benchmark.
std::string peer_list_json(const ControlContext& ctx, const AuthIdentity& who);
std::string metrics_text(const ControlContext& ctx);

}  // namespace vpn::control
