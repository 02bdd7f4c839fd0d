// Sending a typed line to the open conversation.
#pragma once

#include <optional>
#include <string>

#include "shell/app/app_state.h"

namespace qn {

enum class SendForm { X3dh, Ratchet, Legacy };

struct SendReport {
  enum class Status { Sent, NoActiveChat, ChatNotFound, RelayFailed, DhFailed, EncryptFailed };
  Status status = Status::RelayFailed;
  SendForm form = SendForm::Ratchet;  // when Sent
  std::string message_id;             // when Sent
  std::string chat_id;
  std::string error;  // DhFailed, EncryptFailed: the crypto library's text
};

// Seals `text` for the partner of chat `chat_key` (absent: the active chat)
// and posts it; once the relay has accepted it, stores it, awaits its receipt
// and saves every store. Prints nothing but a warning when the ratchet fails
// and the older scheme is used instead.
SendReport send_text(const AppHandle& app, const std::optional<std::string>& chat_key,
                     const std::string& text);

// The typed line: send_text to the active chat, with its outcome printed.
// Seals `text` for the partner of the active chat (ratchet, or the legacy
// scheme when there is no usable session), posts it to the relay and, once the
// relay has accepted it, stores it and saves every store. Prints its outcome.
// Bytes that are not UTF-8 are replaced by U+FFFD first, in what is sent and
// what is stored alike.
void send_message(const AppHandle& app, const std::string& line);

}  // namespace qn
