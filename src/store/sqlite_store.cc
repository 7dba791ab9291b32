// The SQLite file store. One connection, used by one caller at a time (the control path's state
// lock serialises its changes; the load runs before any). Write-ahead log with synchronous=FULL:
// a change is answered as saved only after its commit record has been written and synced to the
// log, so it survives a power loss as well as a crash of the process; the price is one sync of the
// log per change, which the control path (a few changes per second at most) can afford.
//
// Layout version 1 (the version is the file's user_version):
//   peers(key UNIQUE, allowed_v4, allowed_v6, endpoint, keepalive, joined_at, name, version,
//         owner_device_id, owner_expires_at), rows in the order the keys were first stored;
//   acl_rules(key, position, cidr, allow), primary key (key, position).
// Route lists are their texts joined by ","; 64-bit unsigned values are kept as their two's
// complement signed image.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "store/store.h"
#include "util/fd.h"

namespace vpn::store {
namespace {

// What each version adds to the one before: kMigrations[i] takes a file from version i to i + 1.
// A fresh file is version 0.
constexpr const char* kMigrations[] = {
    "CREATE TABLE peers ("
    " key TEXT NOT NULL UNIQUE,"
    " allowed_v4 TEXT NOT NULL,"
    " allowed_v6 TEXT NOT NULL,"
    " endpoint TEXT,"
    " keepalive INTEGER NOT NULL,"
    " joined_at INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " version TEXT NOT NULL,"
    " owner_device_id TEXT NOT NULL,"
    " owner_expires_at INTEGER NOT NULL);"
    "CREATE TABLE acl_rules ("
    " key TEXT NOT NULL,"
    " position INTEGER NOT NULL,"
    " cidr TEXT NOT NULL,"
    " allow INTEGER NOT NULL,"
    " PRIMARY KEY (key, position)) WITHOUT ROWID;",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

// How long a statement waits for another connection's lock (a backup running beside the node).
constexpr int kBusyTimeoutMs = 5000;

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using DbPtr = std::unique_ptr<sqlite3, CloseDb>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

std::string join_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out.push_back(',');
    out += t;
  }
  return out;
}

std::vector<std::string> split_texts(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string column_text(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i)));
}

uint64_t column_u64(sqlite3_stmt* s, int i) {
  return static_cast<uint64_t>(sqlite3_column_int64(s, i));
}

// Creates every missing folder above `path` with mode 0700.
Result<void> make_parents(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error{"cannot open: cannot create " + dir + ": " + std::strerror(errno)};
    }
  }
  return {};
}

// Creates the file with mode 0600 unless it exists; SQLite gives its log files the same mode.
Result<void> create_private(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd && errno != EEXIST) return Error{"cannot open: " + std::string(std::strerror(errno))};
  return {};
}

class SqliteStore : public StateStore {
 public:
  explicit SqliteStore(DbPtr db) : db_(std::move(db)) {}

  Result<void> prepare() {
    const std::pair<StmtPtr*, const char*> statements[] = {
        {&put_peer_,
         "INSERT INTO peers (key, allowed_v4, allowed_v6, endpoint, keepalive, joined_at, name,"
         " version, owner_device_id, owner_expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8,"
         " ?9, ?10) ON CONFLICT (key) DO UPDATE SET allowed_v4 = ?2, allowed_v6 = ?3,"
         " endpoint = ?4, keepalive = ?5, joined_at = ?6, name = ?7, version = ?8,"
         " owner_device_id = ?9, owner_expires_at = ?10"},
        {&remove_peer_, "DELETE FROM peers WHERE key = ?1"},
        {&clear_rules_, "DELETE FROM acl_rules WHERE key = ?1"},
        {&put_rule_, "INSERT INTO acl_rules (key, position, cidr, allow) VALUES (?1, ?2, ?3, ?4)"},
    };
    for (const auto& [slot, sql] : statements) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
          SQLITE_OK) {
        return failure();
      }
      slot->reset(s);
    }
    return {};
  }

  Result<State> load() override {
    std::lock_guard lock(db_lock_);
    State state;
    StmtPtr peers = statement(
        "SELECT key, allowed_v4, allowed_v6, endpoint, keepalive, joined_at, name, version,"
        " owner_device_id, owner_expires_at FROM peers ORDER BY rowid");
    if (!peers) return failure();
    int rc;
    while ((rc = sqlite3_step(peers.get())) == SQLITE_ROW) {
      sqlite3_stmt* s = peers.get();
      StoredPeer p;
      p.key = column_text(s, 0);
      p.allowed_v4 = split_texts(column_text(s, 1));
      p.allowed_v6 = split_texts(column_text(s, 2));
      if (sqlite3_column_type(s, 3) != SQLITE_NULL) p.endpoint = column_text(s, 3);
      p.keepalive = static_cast<uint16_t>(sqlite3_column_int(s, 4));
      p.joined_at = column_u64(s, 5);
      p.name = column_text(s, 6);
      p.version = column_text(s, 7);
      p.owner_device_id = column_text(s, 8);
      p.owner_expires_at = column_u64(s, 9);
      state.peers.push_back(std::move(p));
    }
    if (rc != SQLITE_DONE) return failure();

    StmtPtr rules = statement("SELECT key, cidr, allow FROM acl_rules ORDER BY key, position");
    if (!rules) return failure();
    while ((rc = sqlite3_step(rules.get())) == SQLITE_ROW) {
      std::string key = column_text(rules.get(), 0);
      if (state.rules.empty() || state.rules.back().key != key) {
        state.rules.push_back(StoredRules{std::move(key), {}});
      }
      state.rules.back().rules.push_back(
          StoredRule{column_text(rules.get(), 1), sqlite3_column_int(rules.get(), 2) != 0});
    }
    if (rc != SQLITE_DONE) return failure();
    return state;
  }

  Result<void> apply(const Change& change) override {
    if (change.empty()) return {};
    std::lock_guard lock(db_lock_);
    if (!exec("BEGIN IMMEDIATE")) return failure();
    for (const Step& step : change.steps) {
      const bool ok = std::visit([&](const auto& s) { return run(s); }, step);
      if (!ok) {
        Error e = failure();
        (void)exec("ROLLBACK");
        return e;
      }
    }
    if (!exec("COMMIT")) {
      Error e = failure();
      (void)exec("ROLLBACK");  // when the commit left the transaction open
      return e;
    }
    return {};
  }

 private:
  Error failure() const { return Error{sqlite3_errmsg(db_.get())}; }

  bool exec(const char* sql) {
    return sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  StmtPtr statement(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql, -1, &s, nullptr) != SQLITE_OK) return nullptr;
    return StmtPtr(s);
  }

  // Runs a prepared statement once with the values bound by bind(stmt), then resets it.
  template <typename Bind>
  bool step(const StmtPtr& stmt, Bind&& bind) {
    sqlite3_stmt* s = stmt.get();
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    bind(s);
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
  }

  static void bind_text(sqlite3_stmt* s, int i, const std::string& text) {
    sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }

  bool run(const PutPeer& put) {
    const StoredPeer& p = put.peer;
    return step(put_peer_, [&](sqlite3_stmt* s) {
      bind_text(s, 1, p.key);
      bind_text(s, 2, join_texts(p.allowed_v4));
      bind_text(s, 3, join_texts(p.allowed_v6));
      if (p.endpoint) bind_text(s, 4, *p.endpoint);  // else NULL
      sqlite3_bind_int(s, 5, p.keepalive);
      sqlite3_bind_int64(s, 6, static_cast<int64_t>(p.joined_at));
      bind_text(s, 7, p.name);
      bind_text(s, 8, p.version);
      bind_text(s, 9, p.owner_device_id);
      sqlite3_bind_int64(s, 10, static_cast<int64_t>(p.owner_expires_at));
    });
  }

  bool run(const RemovePeer& remove) {
    return step(remove_peer_, [&](sqlite3_stmt* s) { bind_text(s, 1, remove.key); });
  }

  bool run(const SetRules& set) {
    const StoredRules& r = set.rules;
    if (!step(clear_rules_, [&](sqlite3_stmt* s) { bind_text(s, 1, r.key); })) return false;
    for (size_t i = 0; i < r.rules.size(); ++i) {
      const bool ok = step(put_rule_, [&](sqlite3_stmt* s) {
        bind_text(s, 1, r.key);
        sqlite3_bind_int64(s, 2, static_cast<int64_t>(i));
        bind_text(s, 3, r.rules[i].cidr);
        sqlite3_bind_int(s, 4, r.rules[i].allow ? 1 : 0);
      });
      if (!ok) return false;
    }
    return true;
  }

  std::mutex db_lock_;  // guards db_ and the prepared statements
  DbPtr db_;
  StmtPtr put_peer_, remove_peer_, clear_rules_, put_rule_;
};

// A single-value PRAGMA's answer as text.
Result<std::string> pragma(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    return Error{sqlite3_errmsg(db)};
  }
  StmtPtr s(raw);
  const int rc = sqlite3_step(raw);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Error{sqlite3_errmsg(db)};
  return rc == SQLITE_ROW ? column_text(raw, 0) : std::string();
}

Result<void> migrate(sqlite3* db, int from) {
  for (int v = from; v < kSchemaVersion; ++v) {
    const std::string sql = std::string("BEGIN IMMEDIATE;") + kMigrations[v] +
                            "PRAGMA user_version = " + std::to_string(v + 1) + ";COMMIT;";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      Error e{sqlite3_errmsg(db)};
      (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return e;
    }
  }
  return {};
}

Result<std::unique_ptr<StateStore>> open_at(const std::string& path) {
  if (auto r = make_parents(path); !r) return r.error();
  if (auto r = create_private(path); !r) return r.error();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) {
    return Error{"cannot open: " + std::string(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc))};
  }
  if (sqlite3_db_readonly(raw, "main") == 1) return Error{"read-only"};
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  sqlite3_extended_result_codes(raw, 1);

  // The version is read before anything is written, so that a newer file stays untouched.
  auto version = pragma(raw, "PRAGMA user_version");
  if (!version) return Error{"cannot open: " + version.error_text()};
  const int found = std::atoi(version->c_str());
  if (found > kSchemaVersion) {
    return Error{"schema version " + std::to_string(found) + " is newer than this program's " +
                 std::to_string(kSchemaVersion)};
  }
  auto mode = pragma(raw, "PRAGMA journal_mode = WAL");
  if (!mode) return Error{"cannot open: " + mode.error_text()};
  if (*mode != "wal") return Error{"cannot open: journal mode " + *mode + " instead of wal"};
  if (auto r = pragma(raw, "PRAGMA synchronous = FULL"); !r) {
    return Error{"cannot open: " + r.error_text()};
  }
  if (auto r = migrate(raw, found); !r) return Error{"cannot open: " + r.error_text()};

  auto store = std::make_unique<SqliteStore>(std::move(db));
  if (auto r = store->prepare(); !r) return Error{"cannot open: " + r.error_text()};
  return std::unique_ptr<StateStore>(std::move(store));
}

}  // namespace

Result<std::unique_ptr<StateStore>> open_sqlite_store(const std::string& path) {
  auto store = open_at(path);
  if (!store) return Error{"state_db " + path + ": " + store.error_text()};
  return store;
}

}  // namespace vpn::store
