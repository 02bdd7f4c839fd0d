// Held messages and accounts spread over several PostgreSQL databases
// (shards). Each user lives on one shard, chosen from the user id alone by
// rendezvous hashing over the shards' positions in --db: every node computes
// the same answer, and adding a shard at the end moves only the users the new
// shard wins (about one in M), which `--move-users` carries over.
//
// A change commits on the shard of the user it concerns (a post on its
// recipient's). An acknowledgement names the message and its sender, not the
// recipient, so it is tried on every shard, all of a batch's in one statement
// per shard. Shards do not commit together: a shard that fails makes only the
// changes it holds fail (QueuedChange::unavailable), and the others stand.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hub/challenge_book.h"
#include "store/pg_storage.h"

namespace qn::relay {

// The shard (0 ... count-1) that holds `user_id`.
std::size_t shard_of(const std::string& user_id, std::size_t count);

class ShardedStorage final : public Storage {
 public:
  // Connects to every shard and migrates each. Throws StorageError.
  ShardedStorage(const std::vector<std::string>& urls, std::size_t pool_size);

  std::size_t size() const { return shards_.size(); }
  PgStorage& shard(std::size_t i) { return *shards_.at(i); }
  PgStorage& shard_for(const std::string& user_id) {
    return *shards_[shard_of(user_id, shards_.size())];
  }

  PutResult register_user(const std::string& user_id, const std::string& x25519) override;
  PutResult register_identity(const std::string& user_id, const std::string& x25519,
                              const std::string& ed25519, bool proven) override;
  // Kept on the first shard.
  std::string relay_secret(const std::string& name,
                           const std::function<std::string()>& make) override;
  std::optional<UserRecord> find_user(const std::string& user_id) override;
  std::optional<UserRecord> retired_user(const std::string& user_id) override;
  // Retires on the id's shard, then stores the notices on their recipients'
  // shards in a second step (a failed shard's are logged and lost).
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
  void store_notices_at_home(const std::vector<QueuedChange*>& acks);

  std::vector<std::unique_ptr<PgStorage>> shards_;
};

// Challenges kept on their user's shard.
class ShardedChallenges final : public ChallengeBook {
 public:
  explicit ShardedChallenges(std::vector<std::unique_ptr<ChallengeBook>> books)
      : books_(std::move(books)) {}
  std::string issue(const std::string& user_id, const std::string& address) override {
    return books_[shard_of(user_id, books_.size())]->issue(user_id, address);
  }
  bool consume(const std::string& challenge, const std::string& user_id) override {
    return books_[shard_of(user_id, books_.size())]->consume(challenge, user_id);
  }

 private:
  std::vector<std::unique_ptr<ChallengeBook>> books_;
};

// Moves every user (account, keys, presence, held messages) that is not on
// its shard under the list `urls` over to it; run with every node stopped,
// after adding a shard. Safe to run again after a failure: each user is
// copied in one transaction on its new shard, then removed from the old one.
// Returns how many users moved. Throws StorageError.
std::size_t move_users(const std::vector<std::string>& urls);

}  // namespace qn::relay
