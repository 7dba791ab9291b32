// The view texts a PeerTable caches per entry: remade only after a change of what they are made
// from, and a text handed out during a walk stays readable until that walk ends, even when it is
// replaced meanwhile and a table writer is waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "peer/peer_table.h"
#include "test_keys.h"

namespace vpn::peer {
namespace {

using testing::key_text;
using testing::private_key;
using testing::public_key;

void add(PeerTable& t, uint8_t id) {
  const uint32_t host = 0x0A000000u + id;
  t.add_peer(private_key(100), public_key(id), {V4Route{host, 0xFFFFFFFF, 32}}, {}, std::nullopt,
             0);
}

// A text of name, version and endpoint; counts how often it was made.
struct Maker {
  int made = 0;
  size_t operator()(const PeerEntry& e, const PeerViews& v, std::string& text, uint32_t*) {
    ++made;
    e.name.with([&](const std::string& n) { text += n; });
    text += '|';
    e.version.with([&](const std::string& n) { text += n; });
    text += '|';
    text += v.endpoint ? v.endpoint->to_text() : "-";
    return 0;
  }
};

std::string listed_text(const PeerTable& t, const std::string& key, Maker& make) {
  std::string out = "<none>";
  t.for_each_listed(ViewKind::mesh, [&](const PeerEntry& e) {
    if (e.key == key) out = std::string(t.view_text(e, ViewKind::mesh, std::ref(make)).text());
  });
  return out;
}

TEST(ViewText, RemadeOnlyAfterAChangeOfItsFields) {
  struct Case {
    const char* name;
    std::function<void(PeerTable&, PeerEntry&)> change;
    std::string want;  // "" = made once, unchanged
  };
  const Case cases[] = {
      {"nothing", [](PeerTable&, PeerEntry&) {}, ""},
      {"counters",
       [](PeerTable&, PeerEntry& e) {
         e.tx_bytes += 5;
         e.rx_bytes += 7;
         e.last_handshake = 9;
       },
       ""},
      {"owner", [](PeerTable&, PeerEntry& e) { e.owner.with([](Owner& o) { o = {"dev", 1}; }); },
       ""},
      {"a read of the name", [](PeerTable&, PeerEntry& e) { e.name.with([](const std::string&) {}); },
       ""},
      {"name", [](PeerTable&, PeerEntry& e) { e.name.with([](std::string& n) { n = "laptop"; }); },
       "laptop||-"},
      {"version", [](PeerTable&, PeerEntry& e) { e.version.with([](std::string& v) { v = "2"; }); },
       "|2|-"},
      {"endpoint",
       [](PeerTable& t, PeerEntry& e) { t.update_endpoint(e.key, Endpoint::v4(0xC0000201, 7)); },
       "||192.0.2.1:7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerTable t;
    add(t, 1);
    Maker make;
    EXPECT_EQ(listed_text(t, key_text(1), make), "||-");
    EXPECT_EQ(listed_text(t, key_text(1), make), "||-");
    EXPECT_EQ(make.made, 1);
    c.change(t, *t.get(key_text(1)));
    const std::string want = c.want.empty() ? "||-" : c.want;
    EXPECT_EQ(listed_text(t, key_text(1), make), want);
    EXPECT_EQ(make.made, c.want.empty() ? 1 : 2);
  }
}

TEST(ViewText, StaysReadableUntilTheWalkEnds) {
  PeerTable t;
  add(t, 1);
  add(t, 2);
  add(t, 3);
  auto first = t.get(key_text(1));
  first->name.with([](std::string& n) { n = "before"; });
  Maker make;
  std::thread writer;
  bool seen = false;
  t.for_each_listed([&](const PeerEntry& e) {
    if (&e != first.get()) return;
    seen = true;
    const ViewText& old_text = t.view_text(e, ViewKind::mesh, std::ref(make));
    first->name.with([](std::string& n) { n = "after"; });
    const ViewText& new_text = t.view_text(e, ViewKind::mesh, std::ref(make));
    EXPECT_EQ(new_text.text(), "after||-");
    // A table writer frees replaced texts, but only once no walk is in progress.
    writer = std::thread([&] { t.remove_peer(key_text(2)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(t.get(key_text(2)), nullptr);  // still waiting for this walk
    EXPECT_EQ(old_text.text(), "before||-");
  });
  writer.join();
  EXPECT_TRUE(seen);
  EXPECT_EQ(t.get(key_text(2)), nullptr);
  EXPECT_EQ(listed_text(t, key_text(1), make), "after||-");
  EXPECT_EQ(make.made, 2);
}

}  // namespace
}  // namespace vpn::peer
