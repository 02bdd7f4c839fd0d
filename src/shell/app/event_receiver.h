// What a receiver of background events is told, in place of the prompt's
// lines (the --json mode). Kept apart from app_events.h so that AppState,
// which holds a receiver, does not depend on the reporting that uses it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/console.h"
#include "storage/outbox_documents.h"

namespace qn {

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
  // An outgoing message changed state (taken by the relay, not sent, read,
  // sent again); `reason` only for the states that have one.
  virtual void delivery(const std::string& message_id, const std::string& chat_id,
                        Delivery state, const std::string& reason) {
    (void)message_id, (void)chat_id, (void)state, (void)reason;
  }
};

}  // namespace qn
