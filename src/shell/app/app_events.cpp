#include "shell/app/app_events.h"

#include <limits>
#include <type_traits>

#include "shell/app/chat_address.h"

namespace qn {

namespace {

// "[21:29] " (and the date when not today) for a message written more than a
// minute before it arrived; nothing for one written just now. The time is
// the sender's claim, so a time after arrival is not shown at all.
std::string sent_time(const AppState& s, const ReceivedEvent& e) {
  if (e.timestamp > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return "";
  const auto sent = static_cast<std::int64_t>(e.timestamp);
  if (e.received_ms < sent || e.received_ms - sent <= 60'000) return "";
  const CivilTime at = civil_time(sent, zone_offset_minutes(sent, s.prefs.zone));
  const CivilTime now = civil_time(e.received_ms, zone_offset_minutes(e.received_ms, s.prefs.zone));
  const bool today = at.year == now.year && at.month == now.month && at.day == now.day;
  return "[" + (today ? "" : date_text(at) + " ") + clock_text(at) + "] ";
}

}  // namespace

void report_received(AppState& s, const ReceivedEvent& e) {
  if (s.events) {
    s.events->message(e);
    return;
  }
  // A line from another chat than the one a typed line goes to says so, and
  // a name that two chats share is told apart by the id.
  const bool other_open = s.active_chat && *s.active_chat != e.chat_id;
  std::string who = e.name;
  if ((other_open || name_shared(s.chats, e.chat_id, e.name)) && e.name != e.chat_id) {
    who += " [" + short_id(e.chat_id) + "]";
  }
  if (other_open && s.told_not_open.insert(e.chat_id).second) who += " (not the open chat)";
  const bool bell = s.prefs.bell && s.active_chat != e.chat_id;
  background_print_message(s, "📩 " + sent_time(s, e) + who + ": ", e.text, LineKind::Essential,
                           bell);
}

void report_new_contact(AppState& s, const std::string& chat_id, const std::string& name,
                        bool greeting, bool request) {
  if (s.events) {
    s.events->contact(chat_id, name, greeting);
    return;
  }
  const std::string id = short_id(chat_id);
  if (request) {
    const std::string who = name == chat_id ? chat_id : name + " [" + id + "]";
    background_print(s, "✋ " + who + " wants to write to you: /accept " + id + " or /block " + id,
                     LineKind::Essential, s.prefs.bell);
    return;
  }
  // Anyone may greet under any name: the id beside it is what tells a stranger
  // from a contact of the same name. Without a greeting the chat is named by
  // its id already.
  if (greeting) background_print(s, "👋 New contact: " + name + " [" + short_id(chat_id) + "]");
  background_print(s, "   Not someone you know? /block " + short_id(chat_id) +
                          " refuses their messages.");
}

void report_delivered(AppState& s, const std::string& message_id, const std::string& chat_id) {
  if (s.events) s.events->delivered(message_id, chat_id);
}

void report_session(AppState& s, const std::string& chat_id, SessionEvent event) {
  if (s.events) s.events->session(chat_id, event);
}

void report_connection(AppState& s, bool connected) {
  if (s.events) s.events->connection(connected);
}

void tell(AppState& s, const Reports& reports) {
  for (const Report& report : reports) {
    std::visit(
        [&s](const auto& r) {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, ReportLine>) {
            background_print(s, r.text, r.kind);
          } else if constexpr (std::is_same_v<T, ReportNewContact>) {
            report_new_contact(s, r.chat_id, r.name, r.greeting, r.request);
          } else if constexpr (std::is_same_v<T, ReportSession>) {
            report_session(s, r.chat_id, r.event);
          } else {
            report_received(s, r);
          }
        },
        report);
  }
}

}  // namespace qn
