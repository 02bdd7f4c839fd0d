// The message envelope: the forms senders post to "/send", and the marker texts
// carried inside sealed messages. The receiver reads the delivered form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/store_types.h"

namespace qn {

// The greeting's plaintext: a zero byte, "__quillnest_contact_hello__", a zero byte.
extern const std::string CONTACT_HELLO_TEXT;
// Plaintext of the handshake that session recovery sends.
extern const std::string SESSION_RESET_MARKER;

// "PreKeyMessage" (or "ContactHello" with sender_name) body. `ratchet_message_json`
// is the compact RatchetMessage text; `nonce_hex` its nonce.
nlohmann::json build_prekey_envelope(const std::string& type, const std::string& to,
                                     const std::string& own_x25519_pk,
                                     const std::string& message_id,
                                     const std::string& ratchet_message_json,
                                     const std::string& nonce_hex, const PendingX3dh& handshake,
                                     const std::optional<std::string>& sender_name = std::nullopt);

// "Message" body: nonce always the empty array.
nlohmann::json build_message_envelope(const std::string& to, const std::string& own_x25519_pk,
                                      const std::string& message_id,
                                      const std::string& ratchet_message_json,
                                      std::uint64_t counter_before);

// Legacy body (no "type").
nlohmann::json build_legacy_envelope(const std::string& to, const std::string& own_x25519_pk,
                                     const std::string& message_id, const std::string& nonce_hex,
                                     const std::string& ciphertext_hex);

// Byte strings travel as arrays of integers 0..255.
nlohmann::json bytes_array(const std::string& bytes);

}  // namespace qn
