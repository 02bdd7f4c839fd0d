// What the relay keeps: users, pre-keys, held messages and presence. The HTTP
// layer only talks to this interface, so another engine can replace SQLite.
// Every mutating call is atomic: it either happens whole or not at all.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qn::relay {

// The engine failed (disk full, corrupt file...). Nothing was changed.
class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UserRecord {
  std::string user_id;
  std::string x25519_public_key;
  std::optional<std::string> ed25519_public_key;
  // Registered with proof of holding both keys (registration_proof.h).
  bool proven = false;
};

// Retired: the id's owner retired it (see retire_user); it is never registered again.
// Replaced: a registration with proof took the id from one made without.
enum class PutResult { Created, Unchanged, Conflict, Retired, Replaced };

struct PreKeyBundle {
  std::string user_id;
  std::string identity_key;
  std::string signed_pre_key;
  std::string signed_pre_key_sig;
  std::vector<std::string> one_time_pre_keys;  // oldest first
};

struct HeldMessage {
  // Arrival order among the recipient's messages; never reused while the relay
  // runs. SQLite numbers all messages in one sequence, PostgreSQL each
  // recipient's on their own.
  std::int64_t seq = 0;
  std::string recipient;
  std::string message_id;
  std::string sender_id;       // who gets the receipt; may be empty
  std::int64_t stored_ms = 0;  // relay time of arrival
  std::string delivered_json;  // the delivered form, kind under "type"
};

// One held message as the relay's accounts of held bytes see it.
struct HeldSize {
  std::int64_t seq = 0;
  std::string recipient;
  std::string message_id;
  std::string sender_id;
  std::int64_t stored_ms = 0;
  std::uint64_t bytes = 0;  // of the delivered form
};

// UnknownRecipient (and Retired, for an id its owner retired) only come from
// queued changes, which check the recipient inside the transaction that stores.
enum class StoreResult { Stored, Duplicate, OverLimit, UnknownRecipient, Retired };

struct StoreOutcome {
  StoreResult result = StoreResult::Stored;
  std::int64_t seq = 0;  // of the new message when Stored
  // The recipient's number given out right before `seq`, when the engine knows
  // it (-1 otherwise): a connection whose cursor is there may take the new
  // message as it is, without reading storage.
  std::int64_t previous = -1;
};

// A message held for someone as the consequence of another change (see
// unreadable_notice.h): what to store, and what came of it.
struct HeldNotice {
  HeldMessage message;  // without its body
  std::shared_ptr<const std::string> body;
  StoreOutcome stored;
};

// A posting or an acknowledgement waiting for a shared commit. The caller fills
// the request half; commit_changes fills the result half.
struct QueuedChange {
  enum class Kind { Store, Acknowledge };
  Kind kind = Kind::Store;

  // Store: `message` without its body, which travels in `body` (shared with the
  // push side, so it is never copied). Acknowledge: message_id and sender_id.
  HeldMessage message;
  std::shared_ptr<const std::string> body;
  std::size_t max_held = 0;
  std::int64_t not_before_ms = 0;

  StoreOutcome stored;                // Store
  std::vector<HeldMessage> removed;   // Acknowledge: what went, without bodies
  // The part of storage holding this change could not be reached (one shard
  // of several): nothing of it was committed, the rest of the batch was.
  bool unavailable = false;

  // Acknowledge: when set, the notice it makes of each removed message is
  // stored in the same transaction (as a Store with max_held and
  // not_before_ms), unless its recipient is not a registered user; each one
  // stored or refused is listed in `notices` with what came of it (one for an
  // unknown recipient may be listed too, as UnknownRecipient).
  std::function<HeldNotice(const HeldMessage& removed)> notice_for;
  std::vector<HeldNotice> notices;
};

// Makes the notice a message held for a retiring id becomes, for its sender;
// nothing for a message that gets none.
using RetireNoticeMaker = std::function<std::optional<HeldNotice>(const HeldMessage& removed)>;

struct RetireOutcome {
  enum class Result { Retired, AlreadyRetired, UnknownUser };
  Result result = Result::UnknownUser;
  std::vector<HeldMessage> removed;  // what was held for the id, without bodies
  std::vector<HeldNotice> notices;   // each notice stored or refused, with what came of it
};

struct PresenceRecord {
  std::string platform;
  std::string version;
  std::int64_t last_seen_ms = 0;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // A new id is created; the same id with the same key is Unchanged; another key is Conflict.
  virtual PutResult register_user(const std::string& user_id, const std::string& x25519) = 0;
  // Like register_user, and sets the Ed25519 key once: a different one later
  // is Conflict. Except that a registration with proof of both keys
  // (`proven`) replaces keys registered without proof (Replaced: the old
  // keys' pre-keys go with them); the proof is marked on the record, and
  // nothing replaces a proven record.
  virtual PutResult register_identity(const std::string& user_id, const std::string& x25519,
                                      const std::string& ed25519, bool proven) = 0;
  // The relay's own secret named `name`: made by `make` and stored the first
  // time it is asked for, the stored one ever after (the same for every node
  // of a cluster).
  virtual std::string relay_secret(const std::string& name,
                                   const std::function<std::string()>& make) = 0;
  virtual std::optional<UserRecord> find_user(const std::string& user_id) = 0;

  // The keys an id had when its owner retired it (shown to those who look it
  // up, so that they can still open their chat with it); nothing for an id
  // that was not retired.
  virtual std::optional<UserRecord> retired_user(const std::string& user_id) = 0;
  // Retires a registered id whose Ed25519 key is `ed25519`, as one
  // transaction: the id is recorded as retired (with its keys), its user
  // record and pre-keys are deleted, every message held for it is removed and,
  // where `notice_for` makes one and its recipient is a registered user, a
  // notice for that message's sender is stored (as a store with `max_held`
  // and `not_before_ms`). UnknownUser when the id is not registered with that
  // key. An engine spread over several databases may store the notices in a
  // second step.
  virtual RetireOutcome retire_user(const std::string& user_id, const std::string& ed25519,
                                    const RetireNoticeMaker& notice_for, std::size_t max_held,
                                    std::int64_t not_before_ms) = 0;

  // Replaces the signed pre-key and the whole list of one-time pre-keys.
  virtual void put_prekey_bundle(const PreKeyBundle& bundle) = 0;
  // The bundle with at most the oldest one-time pre-key, which is removed in the same step.
  virtual std::optional<PreKeyBundle> take_prekey_bundle(const std::string& user_id) = 0;

  // At most `limit` of the recipient's held messages numbered above `after_seq` and
  // newer than `not_before_ms`, oldest first. Nothing is removed.
  virtual std::vector<HeldMessage> held_after(const std::string& recipient,
                                              std::int64_t after_seq,
                                              std::int64_t not_before_ms,
                                              std::size_t limit) = 0;
  // Applies every change in order as ONE transaction: either all of them are
  // committed when this returns, or it throws StorageError and none is. A store
  // holds the message unless the recipient is not a registered user
  // (UnknownRecipient), its (recipient, id) is already held (Duplicate) or the
  // recipient holds `max_held` messages newer than `not_before_ms` (OverLimit),
  // and numbers it above every message held for that recipient before. An
  // acknowledgement removes the held messages with that id from that sender
  // (whatever their recipient) and lists them, without bodies; later changes see earlier
  // ones, except that an engine may apply the acknowledgements of a batch before
  // its stores (a message is acknowledged only once pushed, after its commit).
  virtual void commit_changes(const std::vector<QueuedChange*>& changes) = 0;

  // Calls `each` once per held message, in no particular order (the relay's
  // accounts of held bytes are filled from it). False when the engine cannot list them.
  virtual bool scan_held_sizes(const std::function<void(const HeldSize&)>& each) {
    (void)each;
    return false;
  }

  // Drops every message older than `not_before_ms`; returns how many.
  virtual std::size_t purge_expired(std::int64_t not_before_ms) = 0;

  virtual void record_connect(const std::string& user_id, const std::string& platform,
                              const std::string& version, std::int64_t when_ms) = 0;
  virtual void record_seen(const std::string& user_id, std::int64_t when_ms) = 0;
  virtual std::map<std::string, PresenceRecord> find_presence(
      const std::vector<std::string>& user_ids) = 0;
};

}  // namespace qn::relay
