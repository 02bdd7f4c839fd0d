// Sending a typed line to the open conversation.
#pragma once

#include <optional>
#include <string>

#include "shell/app/app_state.h"

namespace qn {

enum class SendForm { X3dh, Ratchet, Legacy };

struct SendReport {
  enum class Status {
    Sent,          // the relay took it
    NotSentYet,    // sealed and kept; posted again by itself (reason)
    Refused,       // sealed and kept, refused by the relay for good (reason)
    TooLarge,      // nothing sealed: the relay could never take it
    NoActiveChat,
    ChatNotFound,
    DhFailed,
    EncryptFailed
  };
  Status status = Status::NotSentYet;
  SendForm form = SendForm::Ratchet;  // once sealed
  std::string message_id;             // once sealed
  std::string chat_id;
  std::string error;   // DhFailed, EncryptFailed: the crypto library's text
  std::string reason;  // NotSentYet, Refused, TooLarge: why, as shown to the user
};

// Seals `text` for the partner of chat `chat_key` (absent: the active chat),
// stores it in the history and the outbox and saves (write-ahead), then posts
// the outbox in order, this message last; the relay's answer decides its
// state. Prints nothing but a warning when the ratchet fails and the older
// scheme is used instead.
SendReport send_text(const AppHandle& app, const std::optional<std::string>& chat_key,
                     const std::string& text);

// The typed line: send_text to the active chat, with its outcome printed.
// Prints its outcome: the form it went in, or why it did not go.
// Bytes that are not UTF-8 are replaced by U+FFFD first, in what is sent and
// what is stored alike.
void send_message(const AppHandle& app, const std::string& line);

// /retry: posts every message not sent yet, the refused ones included, in
// order, and says how many went.
void retry_outbox(const AppHandle& app);

}  // namespace qn
