// The initiator's side of X3DH: the new session and the handshake that its
// first message has to carry. Pure computation; the caller installs the result
// with SessionBook::start.
#pragma once

#include <optional>
#include <string>

#include <quillnest_crypto.h>

#include "storage/store_types.h"

namespace qn {

struct InitiatorKeys {
  std::string own_sk;                        // own X25519 secret, hex
  std::string peer_key;                      // partner's X25519 public key, hex
  std::string peer_ed25519;                  // partner's Ed25519 key from its identity
  std::string signed_pre_key;                // from the partner's bundle
  std::string signed_pre_key_sig;
  std::optional<std::string> one_time_pre_key;
};

struct Initiated {
  // Set when x3dh_initiate failed; nothing else is then set.
  std::optional<crypto::CryptoError> handshake_error;
  // Set when the handshake succeeded but the session could not be made.
  std::optional<crypto::CryptoError> session_error;
  std::string state_text;  // the new session, when neither error is set
  PendingX3dh handshake;

  bool ok() const { return !handshake_error && !session_error; }
};

Initiated initiate_session(const InitiatorKeys& keys);

}  // namespace qn
