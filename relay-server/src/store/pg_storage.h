// Storage on PostgreSQL, for several relay nodes sharing one user base. Every
// call is one transaction on a connection from the pool; commit_changes puts
// many changes in one. A transaction that collides with another node's (the
// same id registered twice at once) is run again, a few times at most.
#pragma once

#include <chrono>
#include <string>

#include "store/pg_connection.h"
#include "store/storage.h"

namespace qn::relay {

class PgStorage final : public Storage {
 public:
  // Connects, creates or migrates the schema. Throws StorageError.
  PgStorage(const std::string& url, std::size_t pool_size);

  PgPool& pool() { return pool_; }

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
  PgPool pool_;
};

}  // namespace qn::relay
