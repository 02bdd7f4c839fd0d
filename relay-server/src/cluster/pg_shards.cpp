/*
 * Spreads users over several PostgreSQL databases and moves them when the list of databases
 * changes. shard_of() computes a user's home from the id alone, so no directory is kept, and calls
 * about one user go straight to that shard. Calls about many users are split by home and their
 * results merged. No transaction spans two shards: work that touches both a recipient and a sender
 * commits in two steps, and a failure between them can lose a notice but not undo the first step.
 */
#include "cluster/pg_shards.h"

#include <sodium.h>

#include <cstring>

#include "common/log.h"

namespace qn::relay {
namespace {

// Hashes the id together with the shard's index, such as "ab#1" for user "ab" on shard 1, so each
// shard gives a user its own, unrelated score. The index is hashed and not the URL, so changing
// the order of the databases changes where users belong.
std::uint64_t score(const std::string& user_id, std::size_t shard) {
  const std::string key = user_id + "#" + std::to_string(shard);
  unsigned char out[8];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(key.data()),
                     key.size(), nullptr, 0);
  std::uint64_t v = 0;
  std::memcpy(&v, out, sizeof v);
  return v;
}

// Runs `step` on each shard, in order. A shard that fails is logged and
// skipped: its users wait, the others do not.
template <class Step>
void each_shard(std::vector<std::unique_ptr<PgStorage>>& shards, const char* what, Step&& step) {
  // Only StorageError is caught; other exceptions end the loop. The step runs once for each shard
  // even after a failure, which find_presence relies on to keep its index right.
  for (std::size_t i = 0; i < shards.size(); ++i) {
    try {
      step(*shards[i]);
    } catch (const StorageError& e) {
      log_line(LogLevel::Error,
               std::string(what) + " on shard " + std::to_string(i) + ": " + e.what());
    }
  }
}

}  // namespace

// The shard with the highest score wins. A score does not depend on `count`, so appending a shard
// moves just the users for whom the new one scores highest: with scores 40 and 90 a user lives on
// shard 1, stays there if a third shard scores 70, and moves to shard 2 if it scores 95.
std::size_t shard_of(const std::string& user_id, std::size_t count) {
  std::size_t best = 0;
  std::uint64_t best_score = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t s = score(user_id, i);
    // The first shard is taken whatever its score, even 0; on a tie the lower index stays.
    if (i == 0 || s > best_score) {
      best = i;
      best_score = s;
    }
  }
  return best;
}

ShardedStorage::ShardedStorage(const std::vector<std::string>& urls, std::size_t pool_size) {
  // The position in the list is the shard's index, so every node must be given the databases in
  // the same order. Each shard has a pool of `pool_size` connections to itself.
  for (const auto& url : urls) shards_.push_back(std::make_unique<PgStorage>(url, pool_size));
}

PutResult ShardedStorage::register_user(const std::string& user_id, const std::string& x25519) {
  return shard_for(user_id).register_user(user_id, x25519);
}

PutResult ShardedStorage::register_identity(const std::string& user_id,
                                            const std::string& x25519,
                                            const std::string& ed25519, bool proven) {
  return shard_for(user_id).register_identity(user_id, x25519, ed25519, proven);
}

std::string ShardedStorage::relay_secret(const std::string& name,
                                         const std::function<std::string()>& make) {
  // A secret belongs to the relay and not to a user, so it has one fixed place where all nodes
  // find the same value.
  return shards_.front()->relay_secret(name, make);
}

std::optional<UserRecord> ShardedStorage::find_user(const std::string& user_id) {
  return shard_for(user_id).find_user(user_id);
}

std::optional<UserRecord> ShardedStorage::retired_user(const std::string& user_id) {
  return shard_for(user_id).retired_user(user_id);
}

RetireOutcome ShardedStorage::retire_user(const std::string& user_id, const std::string& ed25519,
                                          const RetireNoticeMaker& notice_for,
                                          std::size_t max_held, std::int64_t not_before_ms) {
  // The shard gets no notice maker, because the senders of the removed messages may live on other
  // shards. Their notices are made and stored below, once the retirement itself has committed.
  RetireOutcome out =
      shard_for(user_id).retire_user(user_id, ed25519, nullptr, max_held, not_before_ms);
  if (!notice_for) return out;
  std::vector<QueuedChange> stores;
  for (const HeldMessage& removed : out.removed) {
    std::optional<HeldNotice> notice = notice_for(removed);
    if (!notice) continue;
    QueuedChange store;
    store.kind = QueuedChange::Kind::Store;
    store.message = notice->message;
    store.body = notice->body;
    store.max_held = max_held;
    store.not_before_ms = not_before_ms;
    // `stores` and `out.notices` must grow together: the results are matched by index at the end.
    stores.push_back(std::move(store));
    out.notices.push_back(std::move(*notice));
  }
  std::vector<QueuedChange*> batch;
  // Pointers are taken only now that `stores` is complete, since a growing vector may move its
  // elements.
  for (QueuedChange& c : stores) batch.push_back(&c);
  if (!batch.empty()) commit_changes(batch);
  for (std::size_t i = 0; i < stores.size(); ++i) {
    // The retirement stands even when a sender's shard fails; only the notice is given up, and it
    // is reported as not stored.
    if (stores[i].unavailable) {
      log_line(LogLevel::Error, "a notice for the sender of a message to a retired id was lost");
      out.notices[i].stored = {StoreResult::UnknownRecipient};
      continue;
    }
    out.notices[i].stored = stores[i].stored;
  }
  return out;
}

void ShardedStorage::put_prekey_bundle(const PreKeyBundle& bundle) {
  shard_for(bundle.user_id).put_prekey_bundle(bundle);
}

std::optional<PreKeyBundle> ShardedStorage::take_prekey_bundle(const std::string& user_id) {
  return shard_for(user_id).take_prekey_bundle(user_id);
}

std::vector<HeldMessage> ShardedStorage::held_after(const std::string& recipient,
                                                    std::int64_t after_seq,
                                                    std::int64_t not_before_ms,
                                                    std::size_t limit) {
  return shard_for(recipient).held_after(recipient, after_seq, not_before_ms, limit);
}

void ShardedStorage::commit_changes(const std::vector<QueuedChange*>& changes) {
  std::vector<std::vector<QueuedChange*>> per_shard(shards_.size());
  std::vector<QueuedChange*> acks;
  for (QueuedChange* ch : changes) {
    // An acknowledgement is sent to every shard, not to one home, as the messages it removes may
    // be held for recipients on different shards. A store goes only to its recipient's shard.
    if (ch->kind == QueuedChange::Kind::Acknowledge) {
      acks.push_back(ch);
    } else {
      per_shard[shard_of(ch->message.recipient, shards_.size())].push_back(ch);
    }
  }
  // Each shard writes the removals into `removed` afresh; gathered here.
  std::vector<std::vector<HeldMessage>> removed(acks.size());
  std::vector<bool> ack_missed(acks.size(), false);
  for (std::size_t i = 0; i < shards_.size(); ++i) {
    // A copy, so that per_shard[i] still lists only this shard's own stores if the commit fails.
    // The acknowledgements go in last, behind the stores of the same batch.
    auto batch = per_shard[i];
    batch.insert(batch.end(), acks.begin(), acks.end());
    if (batch.empty()) continue;
    try {
      shards_[i]->commit_changes(batch);
      for (std::size_t a = 0; a < acks.size(); ++a) {
        auto& got = acks[a]->removed;
        removed[a].insert(removed[a].end(), got.begin(), got.end());
      }
    } catch (const StorageError& e) {
      log_line(LogLevel::Error, "shard " + std::to_string(i) + ": " + e.what());
      // The stores had no other shard to go to, so their fate is settled here. An acknowledgement
      // may still succeed elsewhere, so it is only noted and judged after the loop.
      for (QueuedChange* ch : per_shard[i]) ch->unavailable = true;
      for (std::size_t a = 0; a < acks.size(); ++a) ack_missed[a] = true;
    }
  }
  for (std::size_t a = 0; a < acks.size(); ++a) {
    acks[a]->removed = std::move(removed[a]);
    // Found elsewhere: done (a copy for another recipient on the missing shard
    // stays held and is pushed again). Found nowhere: it may be on that shard.
    if (ack_missed[a] && acks[a]->removed.empty()) acks[a]->unavailable = true;
  }
  store_notices_at_home(acks);
}

// A shard stores an acknowledgement's notices in the transaction that removed
// the messages, but only for original senders it holds; one whose sender
// lives on another shard came back as an unknown recipient. It is stored on
// the sender's own shard here, right after: a relay killed in between loses
// that notice (the message itself was read and acknowledged).
void ShardedStorage::store_notices_at_home(const std::vector<QueuedChange*>& acks) {
  // Ties the store to be made to the notice it came from, so that the result can be written back
  // into the acknowledgement.
  struct Homeless {
    HeldNotice* notice;
    QueuedChange change;
  };
  std::vector<std::vector<Homeless>> per_shard(shards_.size());
  for (QueuedChange* ack : acks) {
    for (HeldNotice& n : ack->notices) {
      if (n.stored.result != StoreResult::UnknownRecipient) continue;
      QueuedChange store;
      store.kind = QueuedChange::Kind::Store;
      store.message = n.message;
      store.body = n.body;
      store.max_held = ack->max_held;
      store.not_before_ms = ack->not_before_ms;
      per_shard[shard_of(n.message.recipient, shards_.size())].push_back({&n, std::move(store)});
    }
  }
  for (std::size_t i = 0; i < shards_.size(); ++i) {
    if (per_shard[i].empty()) continue;
    std::vector<QueuedChange*> batch;
    for (Homeless& h : per_shard[i]) batch.push_back(&h.change);
    try {
      shards_[i]->commit_changes(batch);
      // Copied back only after the commit. If the shard fails, the notice keeps its unknown
      // recipient result and so never looks stored.
      for (Homeless& h : per_shard[i]) h.notice->stored = h.change.stored;
    } catch (const StorageError& e) {
      log_line(LogLevel::Error, "shard " + std::to_string(i) + ": notices not stored: " + e.what());
    }
  }
}

bool ShardedStorage::scan_held_sizes(const std::function<void(const HeldSize&)>& each) {
  for (auto& s : shards_) {
    // The first shard to return false ends the scan, and later shards are not visited. A
    // StorageError is passed on here and not skipped, so a partial scan cannot pass for a complete
    // one.
    if (!s->scan_held_sizes(each)) return false;
  }
  return true;
}

std::size_t ShardedStorage::purge_expired(std::int64_t not_before_ms) {
  std::size_t n = 0;
  // A failed shard adds nothing to the total, so the count covers only the shards that were swept.
  each_shard(shards_, "expiry sweep", [&](PgStorage& s) { n += s.purge_expired(not_before_ms); });
  return n;
}

void ShardedStorage::record_connect(const std::string& user_id, const std::string& platform,
                                    const std::string& version, std::int64_t when_ms) {
  shard_for(user_id).record_connect(user_id, platform, version, when_ms);
}

void ShardedStorage::record_seen(const std::string& user_id, std::int64_t when_ms) {
  shard_for(user_id).record_seen(user_id, when_ms);
}

std::map<std::string, PresenceRecord> ShardedStorage::find_presence(
    const std::vector<std::string>& user_ids) {
  std::vector<std::vector<std::string>> per_shard(shards_.size());
  for (const auto& id : user_ids) per_shard[shard_of(id, shards_.size())].push_back(id);
  std::map<std::string, PresenceRecord> out;
  std::size_t i = 0;
  each_shard(shards_, "presence", [&](PgStorage& s) {
    // The index moves on before the early return, which keeps it in step with the shards when one
    // has no ids to look up. Users on a failing shard are simply absent from the result.
    const auto& ids = per_shard[i++];
    if (ids.empty()) return;
    auto found = s.find_presence(ids);
    out.insert(found.begin(), found.end());
  });
  return out;
}

namespace {

struct Copy {
  const char* name;
  const char* select;  // $1: the user id
  const char* insert;  // named name + "_in"
  int columns;
  unsigned int_columns;  // bit per bigint column; the others are bytea
};

// What belongs to a user, table by table: read on the old shard, written on
// the new one (one-time keys in their order, under new numbers there).
// Challenges live a minute and are not carried over.
constexpr Copy kCopies[] = {
    {"mv_users",
     "SELECT user_id, x25519_public_key, coalesce(ed25519_public_key, ''::bytea), "
     "(ed25519_public_key IS NOT NULL)::int::int8, next_seq, held FROM users WHERE user_id=$1",
     "INSERT INTO users(user_id, x25519_public_key, ed25519_public_key, next_seq, held) "
     "VALUES($1, $2, CASE WHEN $4::int8 = 1 THEN $3::bytea END, $5, $6) ON CONFLICT DO NOTHING",
     6, 0b111000},
    {"mv_signed",
     "SELECT user_id, identity_key, signed_pre_key, signed_pre_key_sig FROM signed_prekeys "
     "WHERE user_id=$1",
     "INSERT INTO signed_prekeys(user_id, identity_key, signed_pre_key, signed_pre_key_sig) "
     "VALUES($1, $2, $3, $4) ON CONFLICT DO NOTHING",
     4, 0},
    {"mv_presence",
     "SELECT user_id, platform, version, last_seen_ms FROM presence WHERE user_id=$1",
     "INSERT INTO presence(user_id, platform, version, last_seen_ms) VALUES($1, $2, $3, $4) "
     "ON CONFLICT DO NOTHING",
     4, 0b1000},
    {"mv_messages",
     "SELECT recipient, seq, message_id, sender_id, stored_ms, body FROM messages "
     "WHERE recipient=$1 ORDER BY seq",
     "INSERT INTO messages(recipient, seq, message_id, sender_id, stored_ms, body) "
     "VALUES($1, $2, $3, $4, $5, $6) ON CONFLICT DO NOTHING",
     6, 0b10010},
};

// Runs inside the caller's transaction on `to`, so the new shard gets all of the user or nothing.
// Rows already there win over the copied ones, except for one-time keys, which are replaced. A
// missing Ed25519 key travels as empty bytes with a flag of 0, which the insert turns back into
// NULL.
void copy_user(PgConnection& from, PgConnection& to, const std::string& user) {
  for (const auto& copy : kCopies) {
    auto rows = from.run(copy.name, copy.select, {user});
    const std::string insert_name = std::string(copy.name) + "_in";
    for (int row = 0; row < rows.rows(); ++row) {
      std::vector<std::string> texts;
      texts.reserve(static_cast<std::size_t>(copy.columns));  // no moves: views stay valid
      std::vector<PgParam> p;
      for (int col = 0; col < copy.columns; ++col) {
        // Bit 0 stands for the first column: 0b10010 in mv_messages marks columns 1 and 4, seq and
        // stored_ms, as integers.
        if (copy.int_columns & (1u << col)) {
          p.emplace_back(rows.int64(row, col));
        } else {
          texts.push_back(rows.bytes(row, col));
          p.emplace_back(std::string_view(texts.back()));
        }
      }
      to.run(insert_name.c_str(), copy.insert, std::span<const PgParam>(p));
    }
  }
  auto otks = from.run("mv_otks",
                       "SELECT public_key FROM one_time_prekeys WHERE user_id=$1 ORDER BY seq",
                       {user});
  // The copied keys get new numbers, so a conflict on the old ones cannot catch a repeat. Clearing
  // first keeps a second run from adding the keys twice.
  to.run("mv_otks_clear", "DELETE FROM one_time_prekeys WHERE user_id=$1", {user});
  for (int row = 0; row < otks.rows(); ++row) {
    const std::string key = otks.bytes(row, 0);
    to.run("mv_otks_in", "INSERT INTO one_time_prekeys(user_id, public_key) VALUES($1, $2)",
           {user, key});
  }
}

// Includes the challenges, which were not copied. The caller's transaction makes the removal all
// or nothing.
void remove_user(PgConnection& c, const std::string& user) {
  c.run("rm_messages", "DELETE FROM messages WHERE recipient=$1", {user});
  c.run("rm_otks", "DELETE FROM one_time_prekeys WHERE user_id=$1", {user});
  c.run("rm_signed", "DELETE FROM signed_prekeys WHERE user_id=$1", {user});
  c.run("rm_presence", "DELETE FROM presence WHERE user_id=$1", {user});
  c.run("rm_challenges", "DELETE FROM challenges WHERE user_id=$1", {user});
  c.run("rm_users", "DELETE FROM users WHERE user_id=$1", {user});
}

}  // namespace

// `urls` is the new list of databases, and each user whose home under it differs from the shard
// holding it is moved. Two connections per pool are the least that works: `from` still holds one
// on the old shard while the removal takes another. An error ends the run, but users already moved
// stay moved and a later run goes on with the rest.
std::size_t move_users(const std::vector<std::string>& urls) {
  ShardedStorage shards(urls, 2);  // migrates every shard first
  std::size_t moved = 0;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    std::vector<std::string> leaving;
    {
      // The block gives this connection back before the moves begin, which need both of the pool's
      // connections.
      auto c = shards.shard(i).pool().acquire();
      auto r = c->run("mv_list", "SELECT user_id FROM users ORDER BY user_id", {});
      for (int row = 0; row < r.rows(); ++row) {
        std::string user = r.bytes(row, 0);
        // A user moved to a later shard is listed again when the loop gets there, but is then at
        // home and stays.
        if (shard_of(user, urls.size()) != i) leaving.push_back(std::move(user));
      }
    }
    for (const auto& user : leaving) {
      PgStorage& target = shards.shard_for(user);
      auto from = shards.shard(i).pool().acquire();
      // The copy commits before the removal: a failure between the two leaves
      // the user on both shards, and the next run copies nothing new and
      // removes the old rows.
      pg_transaction(target.pool(), [&](PgConnection& to) { copy_user(*from, to, user); });
      pg_transaction(shards.shard(i).pool(), [&](PgConnection& c) { remove_user(c, user); });
      // Counted after the removal, so a user left on both shards by an earlier run counts in the
      // run that finishes the move.
      ++moved;
    }
  }
  return moved;
}

}  // namespace qn::relay
