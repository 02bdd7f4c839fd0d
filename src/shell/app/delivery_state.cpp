/*
 * Moves an outgoing message's outbox record to a new delivery state and decides how the user hears
 * of it. Receipts, partner resets and resends all end in set_delivery, which updates the record
 * before it reports. An event receiver, when there is one, takes the place of the prompt line. The
 * caller's lock covers both the change and the report.
 */
#include "shell/app/delivery_state.h"

#include <chrono>

#include "base/user_id.h"
#include "base/utf8.h"
#include "shell/app/event_receiver.h"

namespace qn {
namespace {

constexpr std::size_t kPreviewChars = 40;

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The chat's name and the start of the message, for the line above the prompt.
std::string described(const AppState& s, const OutboxRecord& r) {
  // Without a chat entry the chat id stands in for the name.
  const auto chat = s.chats.find(r.chat);
  std::string name = chat != s.chats.end() ? chat->second.name : r.chat;
  std::string preview;
  if (const auto list = s.messages.find(r.chat); list != s.messages.end()) {
    // Searched from the back of the list. If the message is not there, the preview stays empty and
    // the line is still printed.
    for (auto m = list->second.rbegin(); m != list->second.rend(); ++m) {
      if (m->id == r.id) {
        preview = utf8_prefix(m->text, kPreviewChars);
        break;
      }
    }
  }
  return name + ": " + preview;
}

std::string line_for(const AppState& s, const OutboxRecord& r) {
  switch (r.state) {
    case Delivery::Unsent:
    case Delivery::Refused:
      // An empty result means that nothing is printed, so these two states stay quiet unless they
      // carry a reason.
      return r.reason.empty() ? "" : "✗ Not sent to " + described(s, r) + " — " + r.reason;
    case Delivery::Resent:
      return "↻ Sent again to " + described(s, r);
    case Delivery::Delivered:
      // A receipt 61 seconds after since_ms gives a line; one at exactly 60 seconds does not.
      if (now_ms() - r.since_ms > kLateDeliveryMs) return "✓ Delivered to " + described(s, r);
      return "";
    case Delivery::Waiting:
      // Taken by the relay: the mark in /history says so; a line each time
      // a kept message leaves would only interrupt.
      return "";
  }
  return "";
}

}  // namespace

void set_delivery(AppState& s, const std::string& message_id, Delivery state,
                  const std::string& reason, Announce announce) {
  OutboxRecord* r = s.outbox.find(message_id);
  // Repeating the same state and reason is not announced twice, but a new reason for the same
  // state goes through.
  if (r == nullptr || (r->state == state && r->reason == reason)) return;
  r->state = state;
  r->reason = reason;
  // Only Unsent and Refused records keep their envelope; any other state drops it here.
  if (state != Delivery::Unsent && state != Delivery::Refused) r->envelope.reset();
  // Comes before the Silent check, so a receiver also hears of changes whose command prints its
  // own outcome.
  if (s.events) {
    s.events->delivery(r->id, r->chat, r->state, r->reason);
    return;
  }
  if (announce == Announce::Silent) return;
  if (const std::string line = line_for(s, *r); !line.empty()) background_print(s, line);
}

namespace {

// Whether the message of `r` went to `partner_id`.
bool went_to(const AppState& s, const OutboxRecord& r, const std::string& partner_id) {
  // A chat may be keyed by the partner's id itself or by something else; in the second case the id
  // is derived from the peer's public key.
  const auto chat = s.chats.find(r.chat);
  return r.chat == partner_id ||
         (chat != s.chats.end() && user_id_of(chat->second.peer_pk) == partner_id);
}

}  // namespace

void take_delivery_receipt(AppState& s, const std::string& message_id,
                           const std::string& partner_id) {
  const OutboxRecord* r = s.outbox.find(message_id);
  // A repeated receipt, or one from a partner the message did not go to, changes nothing.
  if (r == nullptr || r->state == Delivery::Delivered || !went_to(s, *r, partner_id)) return;
  set_delivery(s, message_id, Delivery::Delivered, "", Announce::Background);
}

bool mark_partner_reset(AppState& s, const std::string& message_id,
                        const std::string& partner_id) {
  const OutboxRecord* r = s.outbox.find(message_id);
  if (r == nullptr || r->state == Delivery::Delivered || !went_to(s, *r, partner_id)) return false;
  // Needed for the return value: set_delivery would ignore the repeat, but this function would
  // still report a change.
  if (r->state == Delivery::Refused && r->reason == kReasonPartnerReset) return false;
  set_delivery(s, message_id, Delivery::Refused, kReasonPartnerReset, Announce::Background);
  return true;
}

void mark_resent(AppState& s, const std::string& message_id) {
  // The empty reason also clears whatever reason the record had before.
  set_delivery(s, message_id, Delivery::Resent, "", Announce::Background);
}

}  // namespace qn
