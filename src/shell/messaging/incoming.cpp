#include "shell/messaging/incoming.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <variant>

#include "relay_client/relay_api.h"
#include "shell/app/app_events.h"
#include "shell/app/delivery_state.h"
#include "shell/app/console_lines.h"
#include "shell/messaging/incoming_ack.h"
#include "shell/messaging/recovery.h"
#include "storage/chat_store.h"
#include "text/screen_text.h"
#include "base/utf8.h"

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
  const std::string partner = d.sender_pk.substr(0, 16);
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
  Reports reports;
};

// The chat the message belongs to, made for a sender not seen before.
Filed file_under_chat(const AppHandle& app, const DeliveredMessage& d, const std::string& peer_id) {
  Filed filed;
  filed.greeting = d.kind == "contact_hello";
  std::lock_guard lock(app->mu);
  AppState& s = app->state;
  filed.known_partner = s.chats.contains(peer_id);
  if (!filed.known_partner) {
    ChatEntry entry;
    entry.name = filed.greeting && d.sender_name && !d.sender_name->empty() ? *d.sender_name
                                                                           : peer_id;
    entry.peer_pk = d.sender_pk;
    s.chats[peer_id] = entry;
    filed.reports.push_back(ReportNewContact{peer_id, entry.name, filed.greeting});
  }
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
                       bool greeting, const Opened& opened) {
  const bool reset = std::holds_alternative<ResetMarker>(opened);
  if (greeting && !reset) return;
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
  tell(s, {ReceivedEvent{peer_id, name, text, d.id, d.timestamp, now_millis()}});
}

}  // namespace

void handle_incoming(const AppHandle& app, const DeliveredMessage& d) {
  switch (const Arrival arrival = classify(d)) {
    case Arrival::Receipt: return take_receipt(app, d);
    case Arrival::Typing: return;
    case Arrival::NotAnObject:
    case Arrival::NoSender: return drop(app, d, arrival);
    case Arrival::Message: break;
  }
  const std::string peer_id = d.sender_pk.substr(0, 16);
  if (!first_delivery(app, d.id)) return acknowledge_duplicate(app, d.id, peer_id);
  const Filed filed = file_under_chat(app, d, peer_id);
  const Opening opening = open_message(app, d, peer_id, filed.known_partner);
  report_steps(app, filed, opening);
  if (std::holds_alternative<Abandoned>(opening.outcome)) return forget_delivery(app, d.id);
  if (std::holds_alternative<Desynchronised>(opening.outcome)) {
    recovery_trigger(app, peer_id, d.sender_pk);
  }
  record_and_report(app, d, peer_id, filed.greeting, opening.outcome);
  save_and_acknowledge(app, d.id, peer_id);
}

}  // namespace qn
