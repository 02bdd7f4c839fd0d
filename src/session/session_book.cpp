/*
 * Keeps one record per peer in a map and takes its ratchet session through start, use, recovery
 * and removal. The session is held as JSON text: sealing and opening parse it into a local state,
 * run the crypto step on that, and write the text back only on success, so a failed step leaves
 * the record as it was. A recovery sets the current session aside before dropping it, and open may
 * later bring it back. Plain lookups never create a record, while installing, merging and
 * recovering do so for an unknown peer.
 */
#include "session/session_book.h"

#include <utility>

namespace qn {

// Null for an unknown peer. The pointer leads into the map's own record and holds only until that
// record is erased, so it must not be kept across drop_session or forget.
const SessionRecord* SessionBook::find(const std::string& peer) const {
  auto it = records_.find(peer);
  return it == records_.end() ? nullptr : &it->second;
}

// Erasing ends every reference to the record, so callers do this last. A recovery time alone is
// enough to keep the record, since empty() counts it.
void SessionBook::tidy(const std::string& peer) {
  auto it = records_.find(peer);
  if (it != records_.end() && it->second.empty()) records_.erase(it);
}

bool SessionBook::ready(const std::string& peer) const {
  const SessionRecord* r = find(peer);
  return r && r->ready;
}

std::optional<std::string> SessionBook::state_text(const std::string& peer) const {
  const SessionRecord* r = find(peer);
  return r ? r->state : std::nullopt;
}

std::optional<std::uint64_t> SessionBook::send_counter(const std::string& peer) const {
  const SessionRecord* r = find(peer);
  return r ? r->sent : std::nullopt;
}

std::optional<PendingX3dh> SessionBook::pending(const std::string& peer) const {
  const SessionRecord* r = find(peer);
  return r ? r->pending : std::nullopt;
}

std::optional<SessionBook::Clock::time_point> SessionBook::recovery_started(
    const std::string& peer) const {
  const SessionRecord* r = find(peer);
  return r ? r->recovery_started : std::nullopt;
}

bool SessionBook::usable(const std::string& peer) const {
  const SessionRecord* r = find(peer);
  return r && r->state && crypto::ratchet_state_from_json(*r->state).ok();
}

bool SessionBook::take_revived(const std::string& peer) {
  auto it = records_.find(peer);
  return it != records_.end() && std::exchange(it->second.revived, false);
}

bool SessionBook::fresh(const std::string& peer) const {
  const SessionRecord* r = find(peer);
  return r && r->ready && r->fresh;
}

std::map<std::string, std::string> SessionBook::states() const {
  std::map<std::string, std::string> out;
  for (const auto& [peer, r] : records_) {
    if (r.state) out.emplace(peer, *r.state);
  }
  return out;
}

std::map<std::string, std::uint64_t> SessionBook::counters() const {
  std::map<std::string, std::uint64_t> out;
  for (const auto& [peer, r] : records_) {
    // Tests presence, not value: the counter of 0 that a session just started has is included.
    if (r.sent) out.emplace(peer, *r.sent);
  }
  return out;
}

std::set<std::string> SessionBook::ready_peers() const {
  std::set<std::string> out;
  for (const auto& [peer, r] : records_) {
    if (r.ready) out.insert(peer);
  }
  return out;
}

std::set<std::string> SessionBook::fresh_peers() const {
  std::set<std::string> out;
  for (const auto& [peer, r] : records_) {
    if (r.state && r.fresh) out.insert(peer);
  }
  return out;
}

void SessionBook::merge_saved(const std::map<std::string, std::string>& states,
                              const std::set<std::string>& ready,
                              const std::map<std::string, std::uint64_t>& counters,
                              const std::set<std::string>& fresh) {
  for (const auto& [peer, text] : states) {
    records_[peer].state = text;
    records_[peer].fresh = fresh.contains(peer);
  }
  for (const std::string& peer : ready) records_[peer].ready = true;
  for (const auto& [peer, counter] : counters) records_[peer].sent = counter;
}

// Both callers check that record.state is set before coming here, because it is dereferenced at
// once.
Sealed SessionBook::seal_with(SessionRecord& record, const crypto::Bytes& plaintext,
                              const crypto::Bytes& associated) {
  Sealed out;
  auto state = crypto::ratchet_state_from_json(*record.state);
  if (!state) {
    out.status = Sealed::Status::BadState;
    out.error = state.error();
    return out;
  }
  auto sealed = crypto::ratchet_encrypt(state.value(), plaintext, associated);
  if (!sealed) {
    out.status = Sealed::Status::EncryptFailed;
    out.error = sealed.error();
    return out;
  }
  out.status = Sealed::Status::Sealed;
  out.message = std::move(sealed).value();
  // An absent counter counts as 0: that message goes out under 0 and 1 is stored, so the next one
  // goes out under 1.
  out.counter = record.sent.value_or(0);
  out.session_text = crypto::ratchet_state_to_json(state.value());
  // The chain key just used is spent whether or not the message arrives.
  record.state = out.session_text;
  record.sent = out.counter + 1;
  record.fresh = false;
  // Moves the handshake out, so one message carries it and a second seal_handshake yields
  // NoHandshake until restore_handshake or start sets one again.
  out.handshake = std::exchange(record.pending, std::nullopt);
  return out;
}

Sealed SessionBook::seal(const std::string& peer, const crypto::Bytes& plaintext,
                         const crypto::Bytes& associated) {
  auto it = records_.find(peer);
  if (it == records_.end() || !it->second.ready || !it->second.state) return Sealed{};
  return seal_with(it->second, plaintext, associated);
}

Sealed SessionBook::seal_handshake(const std::string& peer, const crypto::Bytes& plaintext,
                                   const crypto::Bytes& associated) {
  auto it = records_.find(peer);
  // Readiness is not required here, unlike in seal, and a missing session is reported ahead of a
  // missing handshake.
  if (it == records_.end() || !it->second.state) return Sealed{};
  if (!it->second.pending) {
    Sealed out;
    out.status = Sealed::Status::NoHandshake;
    return out;
  }
  return seal_with(it->second, plaintext, associated);
}

bool SessionBook::restore_handshake(const std::string& peer, const std::string& session_text,
                                    PendingX3dh handshake) {
  auto it = records_.find(peer);
  if (it == records_.end()) return false;
  SessionRecord& r = it->second;
  // An absent state compares unequal to any text, so a session dropped meanwhile also refuses the
  // handshake.
  if (r.state != session_text || r.pending) return false;
  r.pending = std::move(handshake);
  return true;
}

std::optional<crypto::RatchetReceipt> SessionBook::open(const std::string& peer,
                                                        const crypto::RatchetMessage& message) {
  auto it = records_.find(peer);
  if (it == records_.end()) return std::nullopt;
  SessionRecord& r = it->second;
  std::optional<crypto::RatchetReceipt> current;
  if (r.state) {
    if (auto state = crypto::ratchet_state_from_json(*r.state)) {
      // The receive step runs on the parsed copy. A receipt without text stays in current and is
      // what the caller gets if the previous session cannot open the message either.
      current = crypto::ratchet_receive(state.value(), message);
      if (current->text) {
        r.state = crypto::ratchet_state_to_json(state.value());
        r.fresh = false;
        r.previous.reset();
        r.previous_sent.reset();
        return current;
      }
    }
  }
  if (r.previous) {
    if (auto state = crypto::ratchet_state_from_json(*r.previous)) {
      crypto::RatchetReceipt receipt = crypto::ratchet_receive(state.value(), message);
      if (receipt.text) {
        r.previous = crypto::ratchet_state_to_json(state.value());
        // With a newer session installed, the old one only advances and stays aside. Without one,
        // its just advanced text and its counter move back together: dropped with sent at 7, it
        // resumes sending under 7.
        if (!r.state) {
          r.state = std::exchange(r.previous, std::nullopt);
          r.sent = std::exchange(r.previous_sent, std::nullopt);
          r.ready = true;
          r.fresh = false;
          r.revived = true;
        }
        return receipt;
      }
    }
  }
  return current;
}

bool SessionBook::start(const std::string& peer, const Initiated& initiated, bool keep_existing) {
  if (!initiated.ok()) return false;
  SessionRecord& r = records_[peer];
  // A record just created above is not ready, so this return never leaves an empty record behind.
  if (keep_existing && r.ready) return false;
  r.state = initiated.state_text;
  r.ready = true;
  r.sent = 0;
  r.pending = initiated.handshake;
  r.fresh = true;
  return true;
}

void SessionBook::answer(const std::string& peer, const crypto::RatchetState& session) {
  SessionRecord& r = records_[peer];
  r.state = crypto::ratchet_state_to_json(session);
  r.ready = true;
  r.sent = 0;
  r.fresh = false;
  r.previous.reset();
  r.previous_sent.reset();
}

bool SessionBook::recover(const std::string& peer, Clock::time_point now) {
  SessionRecord& r = records_[peer];
  // Whole seconds, so that 44.9 seconds still count as within the cooldown.
  if (r.recovery_started &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *r.recovery_started) <
          kRecoveryCooldown) {
    return false;
  }
  // Set before drop_session, so that its tidy finds the record non-empty and the cooldown survives
  // the drop.
  r.recovery_started = now;
  // Copied before drop_session clears it. With no current session, an older one already set aside
  // stays there.
  if (r.state) {
    r.previous = r.state;
    r.previous_sent = r.sent;
  }
  drop_session(peer);
  return true;
}

void SessionBook::note_reset(const std::string& peer, Clock::time_point now) {
  records_[peer].recovery_started = now;
}

void SessionBook::drop_session(const std::string& peer) {
  auto it = records_.find(peer);
  if (it == records_.end()) return;
  SessionRecord& r = it->second;
  // The previous session and its counter are not touched, which lets recover fill them first and
  // then call this.
  r.state.reset();
  r.ready = false;
  r.sent.reset();
  r.pending.reset();
  r.fresh = false;
  tidy(peer);
}

void SessionBook::forget(const std::string& peer) { records_.erase(peer); }

}  // namespace qn
