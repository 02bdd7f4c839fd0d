// What happens in the background (a message arrives, a partner confirms
// delivery, a session is set up or rebuilt, the connection comes and goes),
// reported in one place. At the prompt these are the lines shown above it;
// for a program reading --json they are notifications. The lines are the
// prompt's own and stay exactly as they were.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "shell/app/app_state.h"
#include "shell/app/event_receiver.h"

namespace qn {

// Each takes the locked state: the line above the prompt, or the event to the
// receiver set in AppState::events.
void report_received(AppState& locked_state, const ReceivedEvent& event);
// A chat created for a sender not seen before: at the prompt a greeting is
// announced with the sender's short id, a request asks for /accept, and
// either way a hint names /block.
void report_new_contact(AppState& locked_state, const std::string& chat_id,
                        const std::string& name, bool greeting, bool request);
// A partner acknowledged a message of ours; the prompt does not show receipts.
void report_delivered(AppState& locked_state, const std::string& message_id,
                      const std::string& chat_id);
// Session milestones; at the prompt their lines are printed where they happen.
void report_session(AppState& locked_state, const std::string& chat_id, SessionEvent event);
void report_connection(AppState& locked_state, bool connected);

// What a step that holds the lock found to report, kept in order and told
// afterwards in one go, so that the step itself prints nothing.
struct ReportLine {
  std::string text;
  LineKind kind = LineKind::Essential;
};
struct ReportNewContact {
  std::string chat_id;
  std::string name;
  bool greeting = false;
  bool request = false;  // waits for /accept
};
struct ReportSession {
  std::string chat_id;
  SessionEvent event = SessionEvent::HandshakeDone;
};
using Report = std::variant<ReportLine, ReportNewContact, ReportSession, ReceivedEvent>;
using Reports = std::vector<Report>;

// Tells each report, in order, as background_print and the report_ functions
// above would.
void tell(AppState& locked_state, const Reports& reports);

}  // namespace qn
