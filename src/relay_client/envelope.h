// The message envelope: the forms senders post to "/send", and the marker texts
// carried inside sealed messages. The receiver reads the delivered form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/envelope_wire.h"

namespace qn {

// The greeting's plaintext: a zero byte, "__quillnest_contact_hello__", a zero byte.
extern const std::string CONTACT_HELLO_TEXT;
// Plaintext of the handshake that session recovery sends.
extern const std::string SESSION_RESET_MARKER;

// "PreKeyMessage" (or "ContactHello" with sender_name) body. `ratchet_message_json`
// is the compact RatchetMessage text; `nonce_hex` its nonce.
struct PrekeyEnvelope {
  std::string type;
  std::string to;
  std::string own_x25519_pk;
  std::string message_id;
  std::string ratchet_message_json;
  std::string nonce_hex;
  PendingX3dh handshake;
  std::optional<std::string> sender_name;
};

// "Message" body: nonce always the empty array.
struct RatchetEnvelope {
  std::string to;
  std::string own_x25519_pk;
  std::string message_id;
  std::string ratchet_message_json;
  std::uint64_t counter_before = 0;
};

// Legacy body (no "type").
struct LegacyEnvelope {
  std::string to;
  std::string own_x25519_pk;
  std::string message_id;
  std::string nonce_hex;
  std::string ciphertext_hex;
};

// What "/send" posts.
using Envelope = std::variant<PrekeyEnvelope, RatchetEnvelope, LegacyEnvelope>;

Envelope build_prekey_envelope(const std::string& type, const std::string& to,
                               const std::string& own_x25519_pk, const std::string& message_id,
                               const std::string& ratchet_message_json,
                               const std::string& nonce_hex, const PendingX3dh& handshake,
                               const std::optional<std::string>& sender_name = std::nullopt);

Envelope build_message_envelope(const std::string& to, const std::string& own_x25519_pk,
                                const std::string& message_id,
                                const std::string& ratchet_message_json,
                                std::uint64_t counter_before);

Envelope build_legacy_envelope(const std::string& to, const std::string& own_x25519_pk,
                               const std::string& message_id, const std::string& nonce_hex,
                               const std::string& ciphertext_hex);

}  // namespace qn
