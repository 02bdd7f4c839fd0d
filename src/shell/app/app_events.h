// What happens in the background (a message arrives, a partner confirms
// delivery, a session is set up or rebuilt, the connection comes and goes),
// reported in one place. At the prompt these are the lines shown above it;
// for a program reading --json they are notifications. The lines are the
// prompt's own and stay exactly as they were.
#pragma once

#include <cstdint>
#include <string>

#include "platform/console.h"

namespace qn {

struct AppState;

struct ReceivedEvent {
  std::string chat_id;
  std::string name;  // the chat's name, or the peer id when there is no chat
  std::string text;
  std::string message_id;
  std::uint64_t timestamp = 0;  // the delivered message's own time (ms)
  std::int64_t received_ms = 0;  // this client's clock when it was processed
};

enum class SessionEvent { HandshakeDone, RecoveryStarted, RecoveryFinished, ResetByPartner };

// A receiver of events in place of the prompt's lines (the --json mode). Every
// call is made with the AppState lock held and must not take it.
class AppEvents {
 public:
  virtual ~AppEvents() = default;
  // Any other line meant for the prompt, as its caller wrote it (unfiltered).
  virtual void line(const std::string& text, LineKind kind) = 0;
  virtual void message(const ReceivedEvent& event) = 0;
  virtual void contact(const std::string& chat_id, const std::string& name, bool greeting) = 0;
  virtual void delivered(const std::string& message_id, const std::string& chat_id) = 0;
  virtual void session(const std::string& chat_id, SessionEvent event) = 0;
  virtual void connection(bool connected) = 0;
};

// Each takes the locked state: the line above the prompt, or the event to the
// receiver set in AppState::events.
void report_received(AppState& locked_state, const ReceivedEvent& event);
// A chat created for a sender not seen before; at the prompt only a greeting
// is announced.
void report_new_contact(AppState& locked_state, const std::string& chat_id,
                        const std::string& name, bool greeting);
// A partner acknowledged a message of ours; the prompt does not show receipts.
void report_delivered(AppState& locked_state, const std::string& message_id,
                      const std::string& chat_id);
// Session milestones; at the prompt their lines are printed where they happen.
void report_session(AppState& locked_state, const std::string& chat_id, SessionEvent event);
void report_connection(AppState& locked_state, bool connected);

}  // namespace qn
