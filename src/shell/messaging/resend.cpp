#include "shell/messaging/resend.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "base/user_id.h"
#include "base/utf8.h"
#include "relay_client/envelope.h"
#include "relay_client/envelope_record.h"
#include "relay_client/relay_api.h"
#include "shell/app/app_events.h"
#include "shell/app/app_store.h"
#include "shell/messaging/incoming_open.h"

namespace qn {
namespace {

const std::string kResentTag = std::string(1, '\0') + "__qn_resent__" + std::string(1, '\0');

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

crypto::Bytes bytes_of(const std::string& text) { return crypto::Bytes(text.begin(), text.end()); }

std::string chat_name(const AppState& s, const std::string& peer_id) {
  auto chat = s.chats.find(peer_id);
  return chat != s.chats.end() ? chat->second.name : peer_id;
}

// The session was built after the message went out: the partner can read
// what is sealed with it now.
bool built_since(const AppState& s, const std::string& peer_id, std::int64_t sent_ms) {
  auto built = s.resend.built.find(peer_id);
  return built != s.resend.built.end() && built->second > sent_ms;
}

// What stands in a chat for a message that did not open.
bool is_placeholder(const std::string& text) {
  return text == DESYNC_NOTICE || text.starts_with("🔒 [");
}

// Queues the message the notice names. False when there is nothing to queue:
// not a message of ours to this partner (a message sent again is none), or
// queued already.
bool queue_resend(AppState& s, const std::string& partner, const std::string& message_id) {
  auto list = s.messages.find(partner);
  if (list == s.messages.end()) return false;
  auto original = std::find_if(list->second.begin(), list->second.end(),
                               [&](const StoredMessage& m) {
                                 return m.is_outgoing && m.id == message_id;
                               });
  if (original == list->second.end()) return false;
  std::vector<ResendItem>& to_send = s.resend.to_send;
  const bool queued = std::any_of(to_send.begin(), to_send.end(), [&](const ResendItem& item) {
    return item.peer == partner && item.id == message_id;
  });
  if (queued) return false;
  ResendItem item{partner, original->id, original->text, original->timestamp,
                  built_since(s, partner, original->timestamp), std::nullopt};
  // In the order the originals went out.
  auto at = std::upper_bound(to_send.begin(), to_send.end(), item.timestamp,
                             [](std::int64_t ts, const ResendItem& other) {
                               return ts < other.timestamp;
                             });
  to_send.insert(at, std::move(item));
  tell(s, {ReportLine{chat_name(s, partner) + " could not read a message of ours; it goes again "
                                                 "once the session works",
                      LineKind::Diagnostic}});
  return true;
}

// The oldest message for `peer_id` that may go, sealed: a copy sealed
// before (and saved) is used as it is, so a message key is never spent twice.
// Absent when nothing is ready or there is no session to seal with.
std::optional<Envelope> sealed_copy(AppState& s, const std::string& peer_id, std::string& id) {
  auto item = std::find_if(s.resend.to_send.begin(), s.resend.to_send.end(),
                           [&](const ResendItem& i) { return i.peer == peer_id && i.ready; });
  if (item == s.resend.to_send.end()) return std::nullopt;
  id = item->id;
  if (item->envelope) {
    if (std::optional<Envelope> kept = envelope_from_record(*item->envelope)) return kept;
    item->envelope.reset();  // a damaged copy: sealed anew, under the next key
  }
  Sealed sealed = s.sessions.seal(peer_id, bytes_of(resent_plaintext(item->id, item->text)),
                                  bytes_of(s.display_name));
  if (!sealed.ok()) return std::nullopt;
  const crypto::RatchetMessage& m = sealed.message;
  const std::string message_json = crypto::ratchet_message_to_json(m);
  Envelope body =
      sealed.handshake
          ? build_prekey_envelope("PreKeyMessage", peer_id, s.x25519_pk, m.id, message_json,
                                  m.nonce, *sealed.handshake)
          : build_message_envelope(peer_id, s.x25519_pk, m.id, message_json, sealed.counter);
  item->envelope = envelope_record(body);
  return body;
}

// Seals, saves and posts the oldest message for `peer_id` that may go. False
// when none went (nothing ready, no session to seal with, the save failed,
// the relay did not take it): it stays, with its sealed copy, for a later try.
bool send_one(const AppHandle& app, const std::string& peer_id) {
  {
    // Nearly always nothing is ready: then the poster's lock is not waited
    // for. The push channel's thread comes here after every burst, and a
    // poster on another thread may be waiting for that thread to read its
    // answer.
    std::lock_guard lock(app->mu);
    const auto& items = app->state.resend.to_send;
    if (std::none_of(items.begin(), items.end(),
                     [&](const ResendItem& i) { return i.peer == peer_id && i.ready; })) {
      return false;
    }
  }
  // One poster at a time, as for the outbox: two would post the same copy.
  std::lock_guard posting(app->post_mu);
  std::string id;
  std::optional<Envelope> body;
  {
    std::lock_guard lock(app->mu);
    body = sealed_copy(app->state, peer_id, id);
  }
  if (!body) return false;
  // Write-ahead: the advanced session and the sealed copy are on disk before
  // the relay can have the message.
  if (!save_all(*app)) return false;
  if (app->relay->post_envelope(*body).outcome != SendAnswer::Outcome::Accepted) return false;
  std::lock_guard lock(app->mu);
  AppState& s = app->state;
  std::erase_if(s.resend.to_send,
                [&](const ResendItem& i) { return i.peer == peer_id && i.id == id; });
  message_resent(s, peer_id, id);
  return true;
}

}  // namespace

std::string resent_plaintext(const std::string& original_id, const std::string& text) {
  return kResentTag + original_id + std::string(1, '\0') + text;
}

std::optional<ResentText> read_resent(const std::string& plaintext) {
  if (!plaintext.starts_with(kResentTag)) return std::nullopt;
  const std::size_t end = plaintext.find('\0', kResentTag.size());
  if (end == std::string::npos) return std::nullopt;
  return ResentText{plaintext.substr(kResentTag.size(), end - kResentTag.size()),
                    plaintext.substr(end + 1)};
}

void take_unreadable_notice(const AppHandle& app, const DeliveredMessage& notice) {
  const std::string partner = user_id_of(notice.sender_pk);
  bool queued = false;
  {
    std::lock_guard lock(app->mu);
    queued = queue_resend(app->state, partner, notice.message_id);
  }
  // Acknowledged only once the list is saved, or the relay delivers the
  // notice again.
  if (queued && !save_all(*app)) return;
  if (!notice.id.empty()) (void)app->relay->ack(notice.id, partner);
  send_ready_resends(app, partner);
}

void note_session_built(AppState& s, const std::string& peer_id) {
  const std::int64_t now = now_millis();
  s.resend.built[peer_id] = now;
  for (ResendItem& item : s.resend.to_send) {
    if (item.peer == peer_id && item.timestamp < now) item.ready = true;
  }
}

void send_ready_resends(const AppHandle& app, const std::string& peer_id) {
  while (send_one(app, peer_id)) (void)save_all(*app);  // a failed save is reported by it
}

void message_resent(AppState& s, const std::string& peer_id, const std::string& original_id) {
  std::string text;
  auto list = s.messages.find(peer_id);
  if (list != s.messages.end()) {
    for (const StoredMessage& m : list->second) {
      if (m.is_outgoing && m.id == original_id) text = m.text;
    }
  }
  tell(s, {ReportLine{"↻ Re-sent to " + chat_name(s, peer_id) +
                      " what they could not read: " + utf8_prefix(text, 40)}});
}

bool put_resent_in_place(AppState& s, const std::string& peer_id, const std::string& sender_pk,
                         const ResentText& resent, std::int64_t timestamp) {
  std::vector<StoredMessage>& list = s.messages[peer_id];
  s.messages_edited.insert(peer_id);
  for (StoredMessage& m : list) {
    if (m.is_outgoing || m.id != resent.original_id) continue;
    if (!is_placeholder(m.text)) return false;
    m.text = resent.text;
    return true;
  }
  StoredMessage entry{resent.original_id, resent.text, timestamp, false};
  auto kept = std::find_if(s.unreadable.begin(), s.unreadable.end(),
                           [&](const UnreadableMessage& u) {
                             return u.id == resent.original_id && u.claimed_sender == sender_pk;
                           });
  if (kept != s.unreadable.end()) {
    entry.timestamp = kept->timestamp;
    s.unreadable.erase(kept);
  }
  auto at = std::upper_bound(list.begin(), list.end(), entry.timestamp,
                             [](std::int64_t ts, const StoredMessage& m) {
                               return ts < m.timestamp;
                             });
  list.insert(at, std::move(entry));
  return true;
}

}  // namespace qn
