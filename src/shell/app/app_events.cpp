#include "shell/app/app_events.h"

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

}  // namespace qn
