// The control server's place in the assembly: PeerOps over PeerTable + AclStore, and the entry.
#include "control/entry.h"

#include "control/http_server.h"

namespace vpn::control {
namespace {

// Connects the control server to the rest of the node. An adapter presents the peer table and the
// access-rule store as the PeerOps the dispatcher uses, and the entry function repacks the
// assembly's parameters, adds that adapter and the handlers, and runs the server. The table must
// not be null, while the rule store may be.
class TablePeerOps : public PeerOps {
 public:
  TablePeerOps(std::shared_ptr<peer::PeerTable> table, std::shared_ptr<wireguard::AclStore> acl)
      : table_(std::move(table)), acl_(std::move(acl)) {}

  size_t count() const override { return table_->count(); }

  std::optional<std::string> owner_device_id(const std::string& key) const override {
    auto entry = table_->get(key);
    if (!entry) return std::nullopt;
    // The id is copied out inside the callback, so no reference to the owner record outlives the
    // access.
    return entry->owner.with([](const peer::Owner& o) { return o.device_id; });
  }

  void remove_peer(const std::string& key) override { table_->remove_peer(key); }

  // Returns copies of the keys, so shutdown can remove peers after the walk has ended instead of
  // during it.
  std::vector<std::string> public_keys() const override {
    std::vector<std::string> keys;
    table_->peers([&](const std::string& key, const peer::PeerTable::EntryPtr&) {
      keys.push_back(key);
    });
    return keys;
  }

  void remove_acl(const std::string& key) override {
    if (acl_) acl_->clear_peer(key);
  }

 private:
  std::shared_ptr<peer::PeerTable> table_;
  std::shared_ptr<wireguard::AclStore> acl_;
};

}  // namespace

std::shared_ptr<PeerOps> make_peer_ops(std::shared_ptr<peer::PeerTable> table,
                                       std::shared_ptr<wireguard::AclStore> acl) {
  return std::make_shared<TablePeerOps>(std::move(table), std::move(acl));
}

void run_from_assembly(lib::ControlParams in, Handlers handlers) {
  ControlParams p;
  p.control = std::move(in.control);
  p.mesh = in.mesh;
  p.exit_node = in.exit_node;
  p.vpn_network = std::move(in.vpn_network);
  p.vpn_network_v6 = std::move(in.vpn_network_v6);
  p.address_v6 = std::move(in.address_v6);
  p.server_endpoint = std::move(in.server_endpoint);
  p.private_key = in.private_key;
  // Must come before the moves of in.peer_table and in.acl below. The adapter takes its own shared
  // references here; after those moves it would receive null pointers.
  p.peers = make_peer_ops(in.peer_table, in.acl);
  p.state_store = std::move(in.state_store);
  p.peer_table = std::move(in.peer_table);
  p.metrics = std::move(in.metrics);
  p.acl_store = std::move(in.acl);
  p.stun_state = std::move(in.stun_status);
  p.handlers = std::move(handlers);
  run_control_server(std::move(p));
}

// The callback owns a copy of the handlers and passes a fresh copy to each run, so the argument
// need not outlive this call.
void register_control_server(Handlers handlers) {
  lib::set_control_server_entry(
      [handlers](lib::ControlParams params) { run_from_assembly(std::move(params), handlers); });
}

}  // namespace vpn::control
