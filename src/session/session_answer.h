// The responder's side of X3DH for a received handshake, tried on the message
// that carried it. Pure computation; the caller installs the result with
// SessionBook::answer.
#pragma once

#include <optional>
#include <string>

#include <quillnest_crypto.h>

namespace qn {

struct ResponderKeys {
  std::string own_sk;           // own X25519 secret, hex
  std::string spk_secret;       // own signed pre-key secret, hex
  std::string sender_identity;  // the sender's X25519 public key, hex
  std::string ephemeral_key;    // from the handshake, hex
  // The one-time pre-key secret the sender named, if we hold it.
  std::optional<std::string> named_otk;
  // Tried only when the message does not open otherwise and none was named:
  // older senders used our first one-time pre-key without saying so.
  std::optional<std::string> fallback_otk;
};

enum class UsedOtk { None, Named, Fallback };

struct Answered {
  std::optional<crypto::CryptoError> error;  // x3dh_respond or ratchet_init failed
  // The session to install: advanced past the message when it opened.
  crypto::RatchetState session;
  // The receive step on the carried message; absent when there was none.
  std::optional<crypto::RatchetReceipt> receipt;
  UsedOtk used = UsedOtk::None;
};

Answered answer_handshake(const ResponderKeys& keys,
                          const std::optional<crypto::RatchetMessage>& message);

}  // namespace qn
