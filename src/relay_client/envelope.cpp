#include "relay_client/envelope.h"

#include <quillnest_crypto.h>

namespace qn {

using nlohmann::json;

// The zero bytes on both ends cannot be typed at the prompt, so no typed
// message can ever be mistaken for the greeting.
const std::string CONTACT_HELLO_TEXT = std::string("\0__quillnest_contact_hello__\0", 29);
const std::string SESSION_RESET_MARKER = "__qn_session_reset__";

namespace {

json bytes_array(const crypto::Bytes& bytes) {
  json out = json::array();
  for (std::uint8_t b : bytes) out.push_back(b);
  return out;
}

// Hex texts reaching the envelope come from our own records; the lenient
// decoder keeps a damaged record from aborting the send.
json hex_bytes_array(const std::string& hex) {
  return bytes_array(crypto::hex_decode_lenient(hex));
}

}  // namespace

json bytes_array(const std::string& bytes) {
  json out = json::array();
  for (unsigned char c : bytes) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

json build_prekey_envelope(const std::string& type, const std::string& to,
                           const std::string& own_x25519_pk, const std::string& message_id,
                           const std::string& ratchet_message_json, const std::string& nonce_hex,
                           const PendingX3dh& handshake,
                           const std::optional<std::string>& sender_name) {
  json body = json::object();
  body["ciphertext"] = bytes_array(ratchet_message_json);
  body["ephemeral_key"] = hex_bytes_array(handshake.ephemeral_key);
  body["from_sealed_cert"] = bytes_array(own_x25519_pk);
  body["id"] = message_id;
  body["nonce"] = hex_bytes_array(nonce_hex);
  body["to"] = to;
  body["type"] = type;
  // Absent rather than empty: an empty array would read as "a key was used".
  if (handshake.used_otk) body["used_otk_id"] = hex_bytes_array(*handshake.used_otk);
  if (sender_name) body["sender_name"] = *sender_name;
  return body;
}

json build_message_envelope(const std::string& to, const std::string& own_x25519_pk,
                            const std::string& message_id, const std::string& ratchet_message_json,
                            std::uint64_t counter_before) {
  json body = json::object();
  body["ciphertext"] = bytes_array(ratchet_message_json);
  body["from_sealed_cert"] = bytes_array(own_x25519_pk);
  body["id"] = message_id;
  // The wire carries the counter as a 32-bit number.
  body["message_number"] = static_cast<std::uint32_t>(counter_before & 0xffffffffu);
  // The sealed message inside "ciphertext" carries its own nonce.
  body["nonce"] = json::array();
  body["to"] = to;
  body["type"] = "Message";
  return body;
}

json build_legacy_envelope(const std::string& to, const std::string& own_x25519_pk,
                           const std::string& message_id, const std::string& nonce_hex,
                           const std::string& ciphertext_hex) {
  json body = json::object();
  body["ciphertext"] = ciphertext_hex;
  body["id"] = message_id;
  body["nonce"] = nonce_hex;
  body["sender_pk"] = own_x25519_pk;
  body["to"] = to;
  return body;
}

}  // namespace qn
