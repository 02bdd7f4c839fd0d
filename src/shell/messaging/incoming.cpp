#include "shell/messaging/incoming.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <variant>

#include "base/user_id.h"
#include "base/utf8.h"
#include "relay_client/relay_api.h"
#include "shell/app/app_events.h"
#include "shell/app/console_lines.h"
#include "shell/app/contact_rules.h"
#include "shell/app/delivery_state.h"
#include "shell/messaging/incoming_ack.h"
#include "shell/messaging/recovery.h"
#include "shell/messaging/resend.h"
#include "shell/messaging/reset_notice.h"
#include "storage/chat_store.h"
#include "text/screen_text.h"

namespace qn {

namespace {

enum class Arrival {
  NotAnObject,  // dropped
  Receipt,      // a partner confirms a message of ours
  Typing,       // nothing to do
  NoSender,     // dropped: it names no user, so there is no chat to file it under
  Message,
};

bool is_ascii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

Arrival classify(const DeliveredMessage& d) {
  if (!d.is_object) return Arrival::NotAnObject;
  if (d.kind == "receipt") return Arrival::Receipt;
  if (d.kind == "typing") return Arrival::Typing;
  // Keys are ASCII hex.
  if (d.sender_pk.empty() || !is_ascii(d.sender_pk)) return Arrival::NoSender;
  return Arrival::Message;
}

void drop(const AppHandle& app, const DeliveredMessage& d, Arrival arrival) {
  if (arrival == Arrival::NotAnObject) {
    print_err("[relay] Dropped a delivered value that is not a message object\n");
    return;
  }
  print_err("[relay] Dropped message " + screen_safe(d.id) + ": it names no usable sender\n");
  // The relay holds a message until it is acknowledged: one that can never
  // be read would otherwise come back at every connection until it expires.
  // It is acknowledged under the sender text it was posted with.
  if (!d.id.empty() && !d.sender_pk.empty()) (void)app->relay->ack(d.id, d.sender_pk);
}

// A delivery receipt counts only for a message of ours that went to the
// partner who sends it. Receipts are neither stored nor acknowledged.
void take_receipt(const AppHandle& app, const DeliveredMessage& d) {
  if (d.unreadable) return take_unreadable_notice(app, d);
  if (d.recipient_reset) return take_reset_notice(app, d);
  const std::string partner = user_id_of(d.sender_pk);
  std::lock_guard lock(app->mu);
  AppState& s = app->state;
  if (std::optional<std::string> chat = s.awaiting_receipt.confirm(d.message_id, partner)) {
    report_delivered(s, d.message_id, *chat);
  }
  // The outbox knows messages of earlier runs too.
  take_delivery_receipt(s, d.message_id, partner);
}

// False: the id was processed before.
bool first_delivery(const AppHandle& app, const std::string& id) {
  std::lock_guard lock(app->mu);
  return mark_seen(app->state.seen_ids, id);
}

// A message already in its chat is a repeat even when the seen ids do not
// know it: the program was stopped after writing the history and before
// writing the seen ids, and the relay, never acknowledged, delivers it again.
bool already_filed(const AppHandle& app, const std::string& peer_id, const std::string& id) {
  if (id.empty()) return false;
  std::lock_guard lock(app->mu);
  const auto chat = app->state.messages.find(peer_id);
  if (chat == app->state.messages.end()) return false;
  const std::vector<StoredMessage>& h = chat->second;
  // Newest first: a repeat follows its first copy closely.
  return std::any_of(h.rbegin(), h.rend(),
                     [&id](const StoredMessage& m) { return !m.is_outgoing && m.id == id; });
}

// Undoes first_delivery for a message left for the relay to deliver again.
void forget_delivery(const AppHandle& app, const std::string& id) {
  std::lock_guard lock(app->mu);
  SeenIds& seen = app->state.seen_ids;
  if (!seen.queue.empty() && seen.queue.back() == id) {
    seen.queue.pop_back();
    seen.set.erase(id);
  }
}

struct Filed {
  bool known_partner = false;  // the chat existed before this message
  bool greeting = false;       // a first-contact greeting: not shown as a message
  bool held = false;           // a contact request not yet accepted: stored, not shown
  bool new_request = false;    // this message made the request
  Reports reports;
};

// A blocked sender's message is acknowledged so that the relay stops
// delivering it, and goes no further: nothing is stored, opened or answered.
bool refused(const AppHandle& app, const std::string& peer_id) {
  std::lock_guard lock(app->mu);
  return app->state.blocked.contains(peer_id);
}

// The chat the message belongs to, made for a sender not seen before.
Filed file_under_chat(const AppHandle& app, const DeliveredMessage& d, const std::string& peer_id) {
  Filed filed;
  filed.greeting = d.kind == "contact_hello";
  std::lock_guard lock(app->mu);
  AppState& s = app->state;
  filed.known_partner = s.chats.contains(peer_id);
  // A partner whose chat was deleted is no stranger: the chat comes back
  // under its old name, and a message that does not open is recovered from.
  auto departed = s.departed.find(peer_id);
  if (!filed.known_partner && departed != s.departed.end() &&
      departed->second.peer_pk == d.sender_pk) {
    ChatEntry entry;
    entry.name = departed->second.name;
    entry.peer_pk = departed->second.peer_pk;
    s.chats[peer_id] = entry;
    s.departed.erase(departed);
    filed.known_partner = true;
    filed.reports.push_back(ReportNewContact{peer_id, entry.name, filed.greeting});
  }
  if (!filed.known_partner) {
    ChatEntry entry;
    entry.name = filed.greeting && d.sender_name && !d.sender_name->empty() ? *d.sender_name
                                                                           : peer_id;
    entry.peer_pk = d.sender_pk;
    s.chats[peer_id] = entry;
    // With requests on, someone new waits for /accept; nothing is sent back
    // to them meanwhile.
    if (s.prefs.requests) {
      s.requests.insert(peer_id);
      filed.new_request = true;
    }
    filed.reports.push_back(ReportNewContact{peer_id, entry.name, filed.greeting,
                                             filed.new_request});
  }
  filed.held = s.requests.contains(peer_id);
  return filed;
}

// What the filing and the opening had to say, in the order it happened.
void report_steps(const AppHandle& app, const Filed& filed, const Opening& opening) {
  if (filed.reports.empty() && opening.reports.empty()) return;
  std::lock_guard lock(app->mu);
  tell(app->state, filed.reports);
  tell(app->state, opening.reports);
}

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The partner's reset is noted; any other message but a greeting is stored
// in its chat and shown.
void record_and_report(const AppHandle& app, const DeliveredMessage& d, const std::string& peer_id,
                       const Filed& filed, const Opened& opened) {
  const bool reset = std::holds_alternative<ResetMarker>(opened);
  if (filed.greeting && !reset) return;
  std::lock_guard lock(app->mu);
  AppState& s = app->state;
  if (reset) {
    s.sessions.note_reset(peer_id, std::chrono::steady_clock::now());
    tell(s, {ReportLine{"[crypto] Session reset handshake received from " + peer_id +
                        " — session rebuilt"},
             ReportSession{peer_id, SessionEvent::ResetByPartner}});
    return;
  }
  const std::string text = shown_text(opened);
  std::string name = peer_id;
  auto chat = s.chats.find(peer_id);
  if (chat != s.chats.end()) {
    if (s.active_chat != peer_id) chat->second.unread += 1;
    chat->second.last_msg = utf8_prefix(text, 40);
    name = chat->second.name;
  }
  s.messages[peer_id].push_back(
      StoredMessage{d.id, text, static_cast<std::int64_t>(d.timestamp), false});
  if (std::holds_alternative<Desynchronised>(opened)) {
    s.desync_ids[peer_id].push_back(d.id);
    if (!d.id.empty()) s.resend.to_report[d.id] = peer_id;
  }
  if (filed.held) return;  // kept for after /accept
  tell(s, {ReceivedEvent{peer_id, name, text, d.id, d.timestamp, now_millis()}});
}

// A message that names a known partner but did not open: anyone can post
// one in their name, so it is kept apart with the sender it claims, and the
// partner's chat is left as it was.
void keep_apart(const AppHandle& app, const DeliveredMessage& d, const std::string& peer_id,
                const Opened& opened) {
  std::lock_guard lock(app->mu);
  AppState& s = app->state;
  const std::string text = shown_text(opened);
  add_unreadable(s.unreadable,
                 UnreadableMessage{d.sender_pk, d.id, text, static_cast<std::int64_t>(d.timestamp)});
  if (!d.id.empty()) s.resend.to_report[d.id] = peer_id;
  auto chat = s.chats.find(peer_id);
  const std::string name = chat != s.chats.end() ? chat->second.name : peer_id;
  tell(s, {ReportLine{"[relay] A message claiming to be from " + name + " (" + peer_id +
                      ") did not open; kept apart, not in the chat: " + text}});
}

// The partner wrote under the session a recovery had dropped: the messages
// that started it were not theirs, so they leave the chat for the place of
// messages that did not open.
void move_desync_apart(const AppHandle& app, const std::string& peer_id,
                       const std::string& sender_pk) {
  std::lock_guard lock(app->mu);
  AppState& s = app->state;
  auto ids = s.desync_ids.find(peer_id);
  if (ids == s.desync_ids.end()) return;
  std::vector<StoredMessage>& list = s.messages[peer_id];
  s.messages_edited.insert(peer_id);
  for (const std::string& id : ids->second) {
    auto it = std::find_if(list.begin(), list.end(), [&id](const StoredMessage& m) {
      return !m.is_outgoing && m.id == id && m.text == DESYNC_NOTICE;
    });
    if (it == list.end()) continue;
    add_unreadable(s.unreadable, UnreadableMessage{sender_pk, it->id, it->text, it->timestamp});
    list.erase(it);
  }
  s.desync_ids.erase(ids);
  tell(s, {ReportLine{"[crypto] Session with " + peer_id +
                          " was in step after all; the message that seemed to break it is kept "
                          "apart, not in the chat",
                      LineKind::Diagnostic}});
}

// The partner's text of a message this side could not read.
void take_resent(const AppHandle& app, const DeliveredMessage& d, const std::string& peer_id,
                 const ResentText& resent) {
  std::lock_guard lock(app->mu);
  AppState& s = app->state;
  if (!put_resent_in_place(s, peer_id, d.sender_pk, resent,
                           static_cast<std::int64_t>(d.timestamp))) {
    return;  // a second copy
  }
  std::string name = peer_id;
  if (auto chat = s.chats.find(peer_id); chat != s.chats.end()) {
    if (s.active_chat != peer_id) chat->second.unread += 1;
    name = chat->second.name;
  }
  // The prompt marks it; the JSON mode gets it as the message it is, under
  // the original id.
  if (s.events) {
    tell(s, {ReceivedEvent{peer_id, name, resent.text, resent.original_id, d.timestamp,
                           now_millis()}});
  } else {
    tell(s, {ReportLine{"📩 " + name + " (re-sent): " + resent.text}});
  }
}

}  // namespace

void receive_incoming(const AppHandle& app, const DeliveredMessage& d, IncomingBurst& burst) {
  switch (const Arrival arrival = classify(d)) {
    case Arrival::Receipt: return take_receipt(app, d);
    case Arrival::Typing: return;
    case Arrival::NotAnObject:
    case Arrival::NoSender: return drop(app, d, arrival);
    case Arrival::Message: break;
  }
  const std::string peer_id = user_id_of(d.sender_pk);
  if (refused(app, peer_id)) {
    if (!d.id.empty()) (void)app->relay->ack(d.id, peer_id);
    return;
  }
  if (!first_delivery(app, d.id) || already_filed(app, peer_id, d.id)) {
    if (acknowledge_duplicate(app, d.id, peer_id)) burst.save = true;
    return;
  }
  const Filed filed = file_under_chat(app, d, peer_id);
  if (filed.new_request) (void)save_contact_rules(*app);  // a failure is reported by the save
  const Opening opening = open_message(app, d, peer_id, filed.known_partner);
  report_steps(app, filed, opening);
  if (std::holds_alternative<Abandoned>(opening.outcome)) return forget_delivery(app, d.id);
  // Recovery would send to the sender: not before their request is accepted.
  if (std::holds_alternative<Desynchronised>(opening.outcome) && !filed.held) {
    recovery_trigger(app, peer_id, d.sender_pk);
  }
  const auto* opened_text = std::get_if<Readable>(&opening.outcome);
  if (std::optional<ResentText> resent = opened_text ? read_resent(opened_text->text) : std::nullopt) {
    take_resent(app, d, peer_id, *resent);
  } else if (filed.known_partner && !filed.greeting &&
             std::holds_alternative<Unreadable>(opening.outcome)) {
    keep_apart(app, d, peer_id, opening.outcome);
  } else {
    record_and_report(app, d, peer_id, filed, opening.outcome);
  }
  if (opened_text && opened_text->revived) move_desync_apart(app, peer_id, d.sender_pk);
  await_save(app, d.id, peer_id);
  burst.save = true;
  if (std::find(burst.peers.begin(), burst.peers.end(), peer_id) == burst.peers.end()) {
    burst.peers.push_back(peer_id);
  }
}

void settle_incoming(const AppHandle& app, IncomingBurst& burst) {
  if (burst.save) save_and_acknowledge_waiting(app);
  for (const std::string& peer_id : burst.peers) send_ready_resends(app, peer_id);
  burst = IncomingBurst{};
}

void handle_incoming(const AppHandle& app, const DeliveredMessage& d) {
  IncomingBurst burst;
  receive_incoming(app, d, burst);
  settle_incoming(app, burst);
}

}  // namespace qn
