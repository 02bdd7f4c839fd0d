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
};

enum class PutResult { Created, Unchanged, Conflict };

struct PreKeyBundle {
  std::string user_id;
  std::string identity_key;
  std::string signed_pre_key;
  std::string signed_pre_key_sig;
  std::vector<std::string> one_time_pre_keys;  // oldest first
};

struct HeldMessage {
  std::int64_t seq = 0;        // arrival order; never reused while the relay runs
  std::string recipient;
  std::string message_id;
  std::string sender_id;       // who gets the receipt; may be empty
  std::int64_t stored_ms = 0;  // relay time of arrival
  std::string delivered_json;  // the delivered form, kind under "type"
};

// UnknownRecipient only comes from queued changes, which check the recipient
// inside the transaction that stores.
enum class StoreResult { Stored, Duplicate, OverLimit, UnknownRecipient };

struct StoreOutcome {
  StoreResult result = StoreResult::Stored;
  std::int64_t seq = 0;  // of the new message when Stored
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

  // Acknowledge: when set, the notice it makes of each removed message is
  // stored in the same transaction (as a Store with max_held and
  // not_before_ms), unless its recipient is not a registered user; each one
  // stored or refused is listed in `notices`.
  std::function<HeldNotice(const HeldMessage& removed)> notice_for;
  std::vector<HeldNotice> notices;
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
  // Like register_user, and sets the Ed25519 key once: a different one later is Conflict.
  virtual PutResult register_identity(const std::string& user_id, const std::string& x25519,
                                      const std::string& ed25519) = 0;
  virtual std::optional<UserRecord> find_user(const std::string& user_id) = 0;

  // Replaces the signed pre-key and the whole list of one-time pre-keys.
  virtual void put_prekey_bundle(const PreKeyBundle& bundle) = 0;
  // The bundle with at most the oldest one-time pre-key, which is removed in the same step.
  virtual std::optional<PreKeyBundle> take_prekey_bundle(const std::string& user_id) = 0;

  // Holds a message unless its (recipient, id) is already held (Duplicate) or the
  // recipient already holds `max_held` messages newer than `not_before_ms` (OverLimit).
  // A stored message gets a sequence number above every one given out before.
  virtual StoreOutcome store_message(const HeldMessage& message, std::size_t max_held,
                                     std::int64_t not_before_ms) = 0;
  // At most `limit` of the recipient's held messages numbered above `after_seq` and
  // newer than `not_before_ms`, oldest first. Nothing is removed.
  virtual std::vector<HeldMessage> held_after(const std::string& recipient,
                                              std::int64_t after_seq,
                                              std::int64_t not_before_ms,
                                              std::size_t limit) = 0;
  // Removes the held messages with id `message_id` from sender `sender_id` (whatever
  // their recipient); returns what was removed, without bodies.
  virtual std::vector<HeldMessage> remove_acknowledged(const std::string& message_id,
                                                       const std::string& sender_id) = 0;
  // Applies every change in order as ONE transaction: either all of them are
  // committed when this returns, or it throws StorageError and none is. A store
  // works as store_message (after checking that the recipient is a registered
  // user), an acknowledgement as remove_acknowledged; later changes see earlier ones.
  virtual void commit_changes(const std::vector<QueuedChange*>& changes) = 0;

  // Drops every message older than `not_before_ms`; returns how many.
  virtual std::size_t purge_expired(std::int64_t not_before_ms) = 0;

  virtual void record_connect(const std::string& user_id, const std::string& platform,
                              const std::string& version, std::int64_t when_ms) = 0;
  virtual void record_seen(const std::string& user_id, std::int64_t when_ms) = 0;
  virtual std::map<std::string, PresenceRecord> find_presence(
      const std::vector<std::string>& user_ids) = 0;
};

}  // namespace qn::relay
