#include "shell/app/app_events.h"

#include <type_traits>

namespace qn {

void report_received(AppState& s, const ReceivedEvent& e) {
  if (s.events) {
    s.events->message(e);
    return;
  }
  background_print(s, "📩 " + e.name + ": " + e.text);
}

void report_new_contact(AppState& s, const std::string& chat_id, const std::string& name,
                        bool greeting) {
  if (s.events) {
    s.events->contact(chat_id, name, greeting);
    return;
  }
  if (greeting) background_print(s, "👋 New contact: " + name);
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
            report_new_contact(s, r.chat_id, r.name, r.greeting);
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
