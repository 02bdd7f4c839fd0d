#include "store/sqlite_storage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <type_traits>
#include <utility>

#include "common/clock.h"
#include "common/log.h"

namespace qn::relay {
namespace {

// Messages are numbered by the relay itself (the highest number in the table at
// start, then counting up): SQLite's own rowid would hand the number of a just
// deleted last row out again, and a push connection that has delivered up to
// number N must never see a new message numbered N or below. It also spares
// AUTOINCREMENT's extra write. Every held message is written once and deleted once
// and each index adds a page to both, so messages have just the two lookups they
// need: by id (duplicates, acknowledgements) and by recipient in arrival order
// (count, delivery; the rowid is part of every index entry).
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users(
  user_id TEXT PRIMARY KEY,
  x25519_public_key TEXT NOT NULL,
  ed25519_public_key TEXT,
  proven INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS relay_secrets(
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS signed_prekeys(
  user_id TEXT PRIMARY KEY,
  identity_key TEXT NOT NULL,
  signed_pre_key TEXT NOT NULL,
  signed_pre_key_sig TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS one_time_prekeys(
  seq INTEGER PRIMARY KEY,
  user_id TEXT NOT NULL,
  public_key TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS one_time_prekeys_user ON one_time_prekeys(user_id, seq);
CREATE TABLE IF NOT EXISTS messages(
  seq INTEGER PRIMARY KEY,
  recipient TEXT NOT NULL,
  message_id TEXT NOT NULL,
  sender_id TEXT NOT NULL,
  stored_ms INTEGER NOT NULL,
  body TEXT NOT NULL,
  UNIQUE(message_id, recipient));
CREATE INDEX IF NOT EXISTS messages_recipient ON messages(recipient);
CREATE TABLE IF NOT EXISTS retired_users(
  user_id TEXT PRIMARY KEY,
  x25519_public_key TEXT NOT NULL,
  ed25519_public_key TEXT NOT NULL,
  retired_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS presence(
  user_id TEXT PRIMARY KEY,
  platform TEXT NOT NULL,
  version TEXT NOT NULL,
  last_seen_ms INTEGER NOT NULL);
)sql";

[[noreturn]] void fail(sqlite3* db, const char* what) {
  throw StorageError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "no database"));
}

// A prepared statement, reset after every use so it can be reused.
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr) != SQLITE_OK) {
      fail(db, "prepare");
    }
  }
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}
  Stmt& operator=(Stmt&& o) noexcept {
    std::swap(db_, o.db_);
    std::swap(st_, o.st_);
    return *this;
  }
  ~Stmt() { sqlite3_finalize(st_); }

  // Binds the arguments (1-based, in order) to a freshly reset statement.
  template <class... Args>
  Stmt& bind(const Args&... args) {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    int i = 0;
    (bind_one(++i, args), ...);
    return *this;
  }

  // true while a row is available.
  bool step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "step");
  }
  void run() {
    while (step()) {
    }
    sqlite3_reset(st_);
  }
  std::string text(int col) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col)))
             : std::string();
  }
  bool is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  std::int64_t int64(int col) const { return sqlite3_column_int64(st_, col); }
  void done() { sqlite3_reset(st_); }

 private:
  void bind_one(int i, const std::string& v) {
    check(sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC));
  }
  void bind_one(int i, std::int64_t v) { check(sqlite3_bind_int64(st_, i, v)); }
  void check(int rc) {
    if (rc != SQLITE_OK) fail(db_, "bind");
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string what = err ? err : "exec failed";
    sqlite3_free(err);
    throw StorageError(what);
  }
}

// The database holds who talks to whom, presence and held ciphertext: it is for
// the relay's user alone. SQLite creates a new file with the umask's mode and
// gives its WAL and shared-memory files the database file's mode, so creating the
// database file 0600 first (O_CREAT with a mode, which no umask can widen) covers
// all of them. An existing file keeps the mode its operator gave it (a backup
// tool may rely on it), but a mode open to others is worth a word in the log.
void create_private(const std::string& path) {
  if (path == ":memory:") return;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return;  // sqlite3_open_v2 reports the reason
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    log_line(LogLevel::Warn, "the database file is open to other users (mode " +
                                 std::to_string((st.st_mode >> 6) & 7) +
                                 std::to_string((st.st_mode >> 3) & 7) +
                                 std::to_string(st.st_mode & 7) +
                                 "); its WAL file gets the same mode. chmod 600 it to keep "
                                 "held messages and presence private");
  }
  ::close(fd);
}

// A database made before registrations could carry a proof has no such
// column; its users count as registered without proof.
void add_proven_column(sqlite3* db) {
  Stmt columns(db, "SELECT count(*) FROM pragma_table_info('users') WHERE name='proven'");
  const bool has = columns.step() && columns.int64(0) > 0;
  columns.done();
  if (!has) exec(db, "ALTER TABLE users ADD COLUMN proven INTEGER NOT NULL DEFAULT 0");
}

}  // namespace

class SqliteStorage::Statements {
 public:
  explicit Statements(sqlite3* db)
      : find_user(db, "SELECT x25519_public_key, ed25519_public_key, proven FROM users "
                      "WHERE user_id=?"),
        insert_user(db, "INSERT INTO users(user_id, x25519_public_key, ed25519_public_key) "
                        "VALUES(?, ?, NULL)"),
        insert_user_full(db, "INSERT INTO users(user_id, x25519_public_key, ed25519_public_key, "
                             "proven) VALUES(?, ?, ?, ?)"),
        set_ed25519(db, "UPDATE users SET ed25519_public_key=? WHERE user_id=?"),
        set_proven(db, "UPDATE users SET proven=1 WHERE user_id=?"),
        replace_keys(db, "UPDATE users SET x25519_public_key=?, ed25519_public_key=?, proven=1 "
                         "WHERE user_id=?"),
        find_secret(db, "SELECT value FROM relay_secrets WHERE name=?"),
        insert_secret(db, "INSERT OR IGNORE INTO relay_secrets(name, value) VALUES(?, ?)"),
        find_retired(db, "SELECT x25519_public_key, ed25519_public_key FROM retired_users "
                         "WHERE user_id=?"),
        insert_retired(db, "INSERT OR IGNORE INTO retired_users(user_id, x25519_public_key, "
                           "ed25519_public_key, retired_ms) VALUES(?, ?, ?, ?)"),
        delete_user(db, "DELETE FROM users WHERE user_id=?"),
        delete_signed(db, "DELETE FROM signed_prekeys WHERE user_id=?"),
        select_held_for(db, "SELECT seq, message_id, sender_id, stored_ms FROM messages "
                            "WHERE recipient=? ORDER BY seq"),
        delete_held_for(db, "DELETE FROM messages WHERE recipient=?"),
        put_signed(db, "INSERT OR REPLACE INTO signed_prekeys(user_id, identity_key, "
                       "signed_pre_key, signed_pre_key_sig) VALUES(?, ?, ?, ?)"),
        clear_otks(db, "DELETE FROM one_time_prekeys WHERE user_id=?"),
        insert_otk(db, "INSERT INTO one_time_prekeys(user_id, public_key) VALUES(?, ?)"),
        find_signed(db, "SELECT identity_key, signed_pre_key, signed_pre_key_sig "
                        "FROM signed_prekeys WHERE user_id=?"),
        oldest_otk(db, "SELECT seq, public_key FROM one_time_prekeys WHERE user_id=? "
                       "ORDER BY seq LIMIT 1"),
        delete_otk(db, "DELETE FROM one_time_prekeys WHERE seq=?"),
        held_exists(db, "SELECT 1 FROM messages WHERE recipient=? AND message_id=?"),
        count_held(db, "SELECT count(*) FROM messages WHERE recipient=?"),
        purge_recipient(db, "DELETE FROM messages WHERE recipient=? AND stored_ms<?"),
        insert_message(db, "INSERT INTO messages(seq, recipient, message_id, sender_id, "
                           "stored_ms, body) VALUES(?, ?, ?, ?, ?, ?)"),
        select_after(db, "SELECT seq, message_id, sender_id, stored_ms, body FROM messages "
                         "WHERE recipient=? AND seq>? AND stored_ms>=? ORDER BY seq LIMIT ?"),
        find_acked(db, "SELECT seq, recipient, stored_ms FROM messages "
                       "WHERE message_id=? AND sender_id=?"),
        delete_by_seq(db, "DELETE FROM messages WHERE seq=?"),
        purge(db, "DELETE FROM messages WHERE stored_ms<?"),
        upsert_presence(db, "INSERT INTO presence(user_id, platform, version, last_seen_ms) "
                            "VALUES(?, ?, ?, ?) ON CONFLICT(user_id) DO UPDATE SET "
                            "platform=excluded.platform, version=excluded.version, "
                            "last_seen_ms=excluded.last_seen_ms"),
        touch_presence(db, "UPDATE presence SET last_seen_ms=? WHERE user_id=?"),
        find_presence(db, "SELECT platform, version, last_seen_ms FROM presence "
                          "WHERE user_id=?") {}

  Stmt find_user, insert_user, insert_user_full, set_ed25519;
  Stmt set_proven, replace_keys, find_secret, insert_secret;
  Stmt find_retired, insert_retired, delete_user, delete_signed, select_held_for, delete_held_for;
  Stmt put_signed, clear_otks, insert_otk, find_signed, oldest_otk, delete_otk;
  Stmt held_exists, count_held, purge_recipient, insert_message, select_after, find_acked,
      delete_by_seq, purge;
  Stmt upsert_presence, touch_presence, find_presence;
};

// One transaction around `change`. Postings and acknowledgements share theirs
// through commit_changes, fed by a single writer thread (group_commit.h): a
// commit costs about as much for 30 changes as for one.
void SqliteStorage::run_write(const std::function<void()>& change) {
  std::lock_guard lock(mu_);
  const std::int64_t seq_before = last_seq_;
  exec(db_, "BEGIN IMMEDIATE");
  try {
    change();
    exec(db_, "COMMIT");
  } catch (...) {
    // Nothing of it was kept, so its message numbers were never seen.
    last_seq_ = seq_before;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s; s = sqlite3_next_stmt(db_, s)) {
      sqlite3_reset(s);
    }
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

SqliteStorage::SqliteStorage(const std::string& path) {
  create_private(path);
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw StorageError("cannot open " + path + ": " + why);
  }
  try {
    sqlite3_busy_timeout(db_, 5000);
    // The relay is the database's only user: holding the lock for good spares
    // several fcntl() calls per transaction, keeps the WAL index in memory, and
    // stops a second relay from opening the same file by mistake.
    exec(db_, "PRAGMA locking_mode=EXCLUSIVE");
    if (path != ":memory:") exec(db_, "PRAGMA journal_mode=WAL");
    // In WAL mode NORMAL never loses a committed transaction when the process
    // dies; only a power cut can roll back the last few commits.
    exec(db_, "PRAGMA synchronous=NORMAL");
    // Held messages are written and deleted within moments, so the same pages
    // are rewritten over and over; checkpointing less often copies each of them
    // back to the database file once instead of many times. A checkpoint runs
    // inside the commit that triggers it and waits for two syncs while every
    // other request needing storage waits on the connection: at 4,000 pages
    // these stalls made up half the time spent committing under load. The
    // price is a WAL file of up to about 160 MB (with 4 KiB pages).
    exec(db_, "PRAGMA wal_autocheckpoint=40000");
    exec(db_, kSchema);
    add_proven_column(db_);
    st_ = std::make_unique<Statements>(db_);
    Stmt last(db_, "SELECT coalesce(max(seq), 0) FROM messages");
    if (last.step()) last_seq_ = last.int64(0);
    last.done();
  } catch (...) {
    st_.reset();
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

SqliteStorage::~SqliteStorage() {
  std::lock_guard lock(mu_);
  st_.reset();
  sqlite3_close(db_);
}

template <class Change>
auto SqliteStorage::write(Change&& change) -> decltype(change()) {
  using Result = decltype(change());
  if constexpr (std::is_void_v<Result>) {
    run_write(std::function<void()>(change));
  } else {
    std::optional<Result> result;
    run_write(std::function<void()>([&] { result.emplace(change()); }));
    return std::move(*result);
  }
}

std::optional<UserRecord> SqliteStorage::find_user_locked(const std::string& user_id) {
  Stmt& s = st_->find_user.bind(user_id);
  if (!s.step()) return std::nullopt;
  UserRecord r{user_id, s.text(0), std::nullopt};
  if (!s.is_null(1)) r.ed25519_public_key = s.text(1);
  r.proven = s.int64(2) != 0;
  s.done();
  return r;
}

std::optional<UserRecord> SqliteStorage::retired_user_locked(const std::string& user_id) {
  Stmt& s = st_->find_retired.bind(user_id);
  if (!s.step()) return std::nullopt;
  UserRecord r{user_id, s.text(0), s.text(1)};
  s.done();
  return r;
}

PutResult SqliteStorage::register_user(const std::string& user_id, const std::string& x25519) {
  return write([&] {
    if (retired_user_locked(user_id)) return PutResult::Retired;
    auto existing = find_user_locked(user_id);
    if (existing) return existing->x25519_public_key == x25519 ? PutResult::Unchanged
                                                              : PutResult::Conflict;
    st_->insert_user.bind(user_id, x25519).run();
    return PutResult::Created;
  });
}

PutResult SqliteStorage::register_identity(const std::string& user_id, const std::string& x25519,
                                           const std::string& ed25519, bool proven) {
  return write([&] {
    if (retired_user_locked(user_id)) return PutResult::Retired;
    auto existing = find_user_locked(user_id);
    if (!existing) {
      st_->insert_user_full.bind(user_id, x25519, ed25519, std::int64_t{proven ? 1 : 0}).run();
      return PutResult::Created;
    }
    const bool same = existing->x25519_public_key == x25519 &&
                      (!existing->ed25519_public_key || *existing->ed25519_public_key == ed25519);
    if (same) {
      if (proven && !existing->proven) st_->set_proven.bind(user_id).run();
      if (existing->ed25519_public_key) return PutResult::Unchanged;
      st_->set_ed25519.bind(ed25519, user_id).run();
      return PutResult::Created;
    }
    if (!proven || existing->proven) return PutResult::Conflict;
    st_->replace_keys.bind(x25519, ed25519, user_id).run();
    st_->delete_signed.bind(user_id).run();
    st_->clear_otks.bind(user_id).run();
    return PutResult::Replaced;
  });
}

std::string SqliteStorage::relay_secret(const std::string& name,
                                        const std::function<std::string()>& make) {
  return write([&] {
    Stmt& f = st_->find_secret.bind(name);
    if (f.step()) {
      std::string value = f.text(0);
      f.done();
      return value;
    }
    std::string value = make();
    st_->insert_secret.bind(name, value).run();
    return value;
  });
}

std::optional<UserRecord> SqliteStorage::find_user(const std::string& user_id) {
  std::lock_guard lock(mu_);
  return find_user_locked(user_id);
}

std::optional<UserRecord> SqliteStorage::retired_user(const std::string& user_id) {
  std::lock_guard lock(mu_);
  return retired_user_locked(user_id);
}

RetireOutcome SqliteStorage::retire_user(const std::string& user_id, const std::string& ed25519,
                                         const RetireNoticeMaker& notice_for,
                                         std::size_t max_held, std::int64_t not_before_ms) {
  return write([&] {
    RetireOutcome out;
    auto user = find_user_locked(user_id);
    if (!user) {
      if (retired_user_locked(user_id)) out.result = RetireOutcome::Result::AlreadyRetired;
      return out;
    }
    if (user->ed25519_public_key != ed25519) return out;
    out.result = RetireOutcome::Result::Retired;
    st_->insert_retired.bind(user_id, user->x25519_public_key, ed25519, now_ms()).run();
    st_->delete_signed.bind(user_id).run();
    st_->clear_otks.bind(user_id).run();
    Stmt& h = st_->select_held_for.bind(user_id);
    while (h.step()) out.removed.push_back({h.int64(0), user_id, h.text(1), h.text(2), h.int64(3), {}});
    h.done();
    st_->delete_held_for.bind(user_id).run();
    st_->delete_user.bind(user_id).run();
    if (!notice_for) return out;
    for (const HeldMessage& removed : out.removed) {
      std::optional<HeldNotice> notice = notice_for(removed);
      if (!notice || !find_user_locked(notice->message.recipient)) continue;
      notice->stored = store_locked(notice->message, *notice->body, max_held, not_before_ms);
      out.notices.push_back(std::move(*notice));
    }
    return out;
  });
}

void SqliteStorage::put_prekey_bundle(const PreKeyBundle& b) {
  write([&] {
    st_->put_signed.bind(b.user_id, b.identity_key, b.signed_pre_key, b.signed_pre_key_sig).run();
    st_->clear_otks.bind(b.user_id).run();
    for (const auto& k : b.one_time_pre_keys) st_->insert_otk.bind(b.user_id, k).run();
  });
}

std::optional<PreKeyBundle> SqliteStorage::take_prekey_bundle(const std::string& user_id) {
  return write([&]() -> std::optional<PreKeyBundle> {
    Stmt& s = st_->find_signed.bind(user_id);
    if (!s.step()) return std::nullopt;
    PreKeyBundle b{user_id, s.text(0), s.text(1), s.text(2), {}};
    s.done();
    Stmt& o = st_->oldest_otk.bind(user_id);
    if (o.step()) {
      std::int64_t seq = o.int64(0);
      b.one_time_pre_keys.push_back(o.text(1));
      o.done();
      st_->delete_otk.bind(seq).run();
    }
    return b;
  });
}

StoreOutcome SqliteStorage::store_locked(const HeldMessage& m, const std::string& body,
                                         std::size_t max_held, std::int64_t not_before_ms) {
  Stmt& e = st_->held_exists.bind(m.recipient, m.message_id);
  bool exists = e.step();
  e.done();
  if (exists) return {StoreResult::Duplicate};
  auto held = [&] {
    Stmt& c = st_->count_held.bind(m.recipient);
    c.step();
    auto n = static_cast<std::size_t>(c.int64(0));
    c.done();
    return n;
  };
  if (held() >= max_held) {
    // Expired messages do not count; they are normally swept later, but a
    // full queue is the moment to drop them.
    st_->purge_recipient.bind(m.recipient, not_before_ms).run();
    if (held() >= max_held) return {StoreResult::OverLimit};
  }
  const std::int64_t seq = last_seq_ + 1;
  st_->insert_message.bind(seq, m.recipient, m.message_id, m.sender_id, m.stored_ms, body).run();
  // Counted only once the row is in: a failed insert rolls back and leaves no gap
  // that matters, but there is no reason to make one.
  last_seq_ = seq;
  return {StoreResult::Stored, seq};
}

void SqliteStorage::commit_changes(const std::vector<QueuedChange*>& changes) {
  write([&] {
    for (QueuedChange* c : changes) {
      if (c->kind == QueuedChange::Kind::Acknowledge) {
        c->removed = remove_acknowledged_locked(c->message.message_id, c->message.sender_id);
        if (!c->notice_for) continue;
        for (const HeldMessage& removed : c->removed) {
          HeldNotice notice = c->notice_for(removed);
          if (!find_user_locked(notice.message.recipient)) continue;
          notice.stored = store_locked(notice.message, *notice.body, c->max_held,
                                       c->not_before_ms);
          c->notices.push_back(std::move(notice));
        }
      } else if (!find_user_locked(c->message.recipient)) {
        c->stored = {retired_user_locked(c->message.recipient) ? StoreResult::Retired
                                                              : StoreResult::UnknownRecipient};
      } else {
        static const std::string kNoBody;
        c->stored = store_locked(c->message, c->body ? *c->body : kNoBody, c->max_held,
                                 c->not_before_ms);
      }
    }
  });
}

std::vector<HeldMessage> SqliteStorage::held_after(const std::string& recipient,
                                                   std::int64_t after_seq,
                                                   std::int64_t not_before_ms,
                                                   std::size_t limit) {
  std::lock_guard lock(mu_);
  std::vector<HeldMessage> out;
  Stmt& s = st_->select_after.bind(recipient, after_seq, not_before_ms,
                                   static_cast<std::int64_t>(limit));
  while (s.step()) {
    out.push_back({s.int64(0), recipient, s.text(1), s.text(2), s.int64(3), s.text(4)});
  }
  s.done();
  return out;
}

std::vector<HeldMessage> SqliteStorage::remove_acknowledged_locked(
    const std::string& message_id, const std::string& sender_id) {
  // A lookup, then a delete by row number: DELETE ... RETURNING builds a
  // temporary table on every call, and this runs once per delivered message.
  std::vector<HeldMessage> out;
  Stmt& f = st_->find_acked.bind(message_id, sender_id);
  while (f.step()) out.push_back({f.int64(0), f.text(1), message_id, sender_id, f.int64(2), {}});
  f.done();
  for (const auto& m : out) st_->delete_by_seq.bind(m.seq).run();
  return out;
}

bool SqliteStorage::scan_held_sizes(const std::function<void(const HeldSize&)>& each) {
  std::lock_guard lock(mu_);
  // Prepared here: it runs once at start, not per request.
  Stmt s(db_,
         "SELECT seq, recipient, message_id, sender_id, stored_ms, length(CAST(body AS BLOB)) "
         "FROM messages ORDER BY seq");
  while (s.step()) {
    each({s.int64(0), s.text(1), s.text(2), s.text(3), s.int64(4),
          static_cast<std::uint64_t>(s.int64(5))});
  }
  s.done();
  return true;
}

std::size_t SqliteStorage::purge_expired(std::int64_t not_before_ms) {
  return write([&] {
    st_->purge.bind(not_before_ms).run();
    return static_cast<std::size_t>(sqlite3_changes(db_));
  });
}

void SqliteStorage::record_connect(const std::string& user_id, const std::string& platform,
                                   const std::string& version, std::int64_t when_ms) {
  write([&] { st_->upsert_presence.bind(user_id, platform, version, when_ms).run(); });
}

void SqliteStorage::record_seen(const std::string& user_id, std::int64_t when_ms) {
  write([&] { st_->touch_presence.bind(when_ms, user_id).run(); });
}

std::map<std::string, PresenceRecord> SqliteStorage::find_presence(
    const std::vector<std::string>& user_ids) {
  std::lock_guard lock(mu_);
  std::map<std::string, PresenceRecord> out;
  for (const auto& id : user_ids) {
    Stmt& s = st_->find_presence.bind(id);
    if (s.step()) out[id] = {s.text(0), s.text(1), s.int64(2)};
    s.done();
  }
  return out;
}

}  // namespace qn::relay
