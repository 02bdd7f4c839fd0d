// Storage on one SQLite database in WAL mode, through a single connection
// behind a mutex. Every call is one transaction, committed before it returns;
// commit_changes puts many changes in one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "store/storage.h"

struct sqlite3;

namespace qn::relay {

class SqliteStorage final : public Storage {
 public:
  // Opens or creates the database; ":memory:" keeps it in memory. Throws StorageError.
  explicit SqliteStorage(const std::string& path);
  ~SqliteStorage() override;
  SqliteStorage(const SqliteStorage&) = delete;
  SqliteStorage& operator=(const SqliteStorage&) = delete;

  PutResult register_user(const std::string& user_id, const std::string& x25519) override;
  PutResult register_identity(const std::string& user_id, const std::string& x25519,
                              const std::string& ed25519, bool proven) override;
  std::string relay_secret(const std::string& name,
                           const std::function<std::string()>& make) override;
  std::optional<UserRecord> find_user(const std::string& user_id) override;
  std::optional<UserRecord> retired_user(const std::string& user_id) override;
  RetireOutcome retire_user(const std::string& user_id, const std::string& ed25519,
                            const RetireNoticeMaker& notice_for, std::size_t max_held,
                            std::int64_t not_before_ms) override;

  void put_prekey_bundle(const PreKeyBundle& bundle) override;
  std::optional<PreKeyBundle> take_prekey_bundle(const std::string& user_id) override;

  std::vector<HeldMessage> held_after(const std::string& recipient, std::int64_t after_seq,
                                      std::int64_t not_before_ms, std::size_t limit) override;
  void commit_changes(const std::vector<QueuedChange*>& changes) override;
  bool scan_held_sizes(const std::function<void(const HeldSize&)>& each) override;
  std::size_t purge_expired(std::int64_t not_before_ms) override;

  void record_connect(const std::string& user_id, const std::string& platform,
                      const std::string& version, std::int64_t when_ms) override;
  void record_seen(const std::string& user_id, std::int64_t when_ms) override;
  std::map<std::string, PresenceRecord> find_presence(
      const std::vector<std::string>& user_ids) override;

 private:
  class Statements;

  // Runs `change` (which uses the connection freely) as one transaction.
  template <class Change>
  auto write(Change&& change) -> decltype(change());
  void run_write(const std::function<void()>& change);
  std::optional<UserRecord> find_user_locked(const std::string& user_id);
  std::optional<UserRecord> retired_user_locked(const std::string& user_id);
  StoreOutcome store_locked(const HeldMessage& message, const std::string& body,
                            std::size_t max_held, std::int64_t not_before_ms);
  std::vector<HeldMessage> remove_acknowledged_locked(const std::string& message_id,
                                                      const std::string& sender_id);

  std::mutex mu_;  // the connection
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statements> st_;
  std::int64_t last_seq_ = 0;  // highest message number given out
};

}  // namespace qn::relay
