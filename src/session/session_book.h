// The messaging sessions with every partner, one record each. This is the only
// place that changes them; callers hold AppState's lock and do the network
// and the console lines themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <quillnest_crypto.h>

#include "session/session_answer.h"
#include "session/session_record.h"
#include "session/session_start.h"

namespace qn {

// At least this long between two recoveries for the same partner.
inline constexpr auto kRecoveryCooldown = std::chrono::seconds(45);

struct Sealed {
  enum class Status {
    Sealed,
    NoSession,      // nothing to seal with (for seal: or the session is not ready)
    NoHandshake,    // seal_handshake: the handshake was delivered already
    BadState,       // the stored session does not parse
    EncryptFailed,
  };
  Status status = Status::NoSession;
  std::optional<crypto::CryptoError> error;  // BadState, EncryptFailed
  crypto::RatchetMessage message;
  std::uint64_t counter = 0;             // the send counter the message went out under
  std::optional<PendingX3dh> handshake;  // taken from the record: travels with this message
  std::string session_text;              // the session after sealing

  bool ok() const { return status == Status::Sealed; }
};

class SessionBook {
 public:
  using Clock = std::chrono::steady_clock;

  bool ready(const std::string& peer) const;
  std::optional<std::string> state_text(const std::string& peer) const;
  std::optional<std::uint64_t> send_counter(const std::string& peer) const;
  std::optional<PendingX3dh> pending(const std::string& peer) const;
  std::optional<Clock::time_point> recovery_started(const std::string& peer) const;
  // A session is stored and parses.
  bool usable(const std::string& peer) const;
  // True once after open brought a dropped session back.
  bool take_revived(const std::string& peer);
  // The ready session was initiated here and has carried no message yet.
  bool fresh(const std::string& peer) const;

  // The saved form: every session text and every send counter.
  std::map<std::string, std::string> states() const;
  std::map<std::string, std::uint64_t> counters() const;
  std::set<std::string> ready_peers() const;
  std::set<std::string> fresh_peers() const;
  // Adds what a saved file held: each state (ready when listed in `ready`),
  // each counter and which sessions are fresh, replacing what memory had for
  // those partners. A file from before freshness was saved lists none: every
  // session it holds counts as having carried messages.
  void merge_saved(const std::map<std::string, std::string>& states,
                   const std::set<std::string>& ready,
                   const std::map<std::string, std::uint64_t>& counters,
                   const std::set<std::string>& fresh = {});

  // Encrypts `plaintext` with the ready session and advances it and its
  // counter; the undelivered handshake, if any, is taken to travel along.
  // Anything but Sealed changes nothing.
  Sealed seal(const std::string& peer, const crypto::Bytes& plaintext,
              const crypto::Bytes& associated);
  // seal for a message whose purpose is to deliver the handshake (a greeting,
  // a session reset): NoHandshake, changing nothing, when none is pending.
  Sealed seal_handshake(const std::string& peer, const crypto::Bytes& plaintext,
                        const crypto::Bytes& associated);
  // A sealed handshake whose post failed. Without it the partner could never
  // read this session, so it is put back for the next message, unless the
  // session it belongs to was replaced or a newer handshake recorded
  // meanwhile. True when it was put back.
  bool restore_handshake(const std::string& peer, const std::string& session_text,
                         PendingX3dh handshake);

  // The receive step on the stored session, then on the session a recovery
  // dropped. Absent: no usable session. A session is advanced only when the
  // message opens. A message that opens under the current session ends the
  // dropped one; one that opens under the dropped one while no current
  // session exists brings it back: the failure that dropped it was not the
  // partner's.
  std::optional<crypto::RatchetReceipt> open(const std::string& peer,
                                             const crypto::RatchetMessage& message);

  // Installs an initiated session with its pending handshake, counting afresh.
  // keep_existing: a ready session that appeared meanwhile (the partner's
  // handshake) is kept instead. False when nothing was installed.
  bool start(const std::string& peer, const Initiated& initiated, bool keep_existing = false);
  // Installs the session built from the partner's handshake, counting afresh;
  // it opened a message, so a session kept aside by a recovery goes.
  // An own pending handshake is left alone.
  void answer(const std::string& peer, const crypto::RatchetState& session);

  // A session fell out of step. Within kRecoveryCooldown of the last recovery
  // (or reset handshake) nothing changes and false is returned; otherwise the
  // session is dropped (and kept aside, see open) and the recovery time
  // recorded.
  bool recover(const std::string& peer, Clock::time_point now);
  // The partner rebuilt the session: no own recovery for a while.
  void note_reset(const std::string& peer, Clock::time_point now);

  // Drops the session, its readiness, counter and undelivered handshake; the
  // recovery time stays, so a rebuilt session is not recovered at once.
  void drop_session(const std::string& peer);
  // Forgets the partner altogether.
  void forget(const std::string& peer);

 private:
  const SessionRecord* find(const std::string& peer) const;
  Sealed seal_with(SessionRecord& record, const crypto::Bytes& plaintext,
                   const crypto::Bytes& associated);
  void tidy(const std::string& peer);

  std::map<std::string, SessionRecord> records_;
};

}  // namespace qn
