#include "relay_client/envelope.h"

#include "relay_client/envelope_json.h"

#include "base/envelope_wire.h"

#include <quillnest_crypto.h>

namespace qn {

using nlohmann::json;

// The zero bytes on both ends cannot be typed at the prompt, so no typed
// message can ever be mistaken for the greeting.
const std::string CONTACT_HELLO_TEXT = std::string("\0__quillnest_contact_hello__\0", 29);
const std::string SESSION_RESET_MARKER = "__qn_session_reset__";

namespace {

json byte_values(const crypto::Bytes& bytes) {
  json out = json::array();
  for (std::uint8_t b : bytes) out.push_back(b);
  return out;
}

// Hex texts reaching the envelope come from our own records; the lenient
// decoder keeps a damaged record from aborting the send.
json hex_bytes_array(const std::string& hex) {
  return byte_values(crypto::hex_decode_lenient(hex));
}

}  // namespace

json bytes_array(const std::string& bytes) {
  json out = json::array();
  for (unsigned char c : bytes) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

namespace {

json prekey_body(const PrekeyEnvelope& e) {
  json body = json::object();
  body[wire::kCiphertext] = bytes_array(e.ratchet_message_json);
  body[wire::kEphemeralKey] = hex_bytes_array(e.handshake.ephemeral_key);
  body[wire::kFromSealedCert] = bytes_array(e.own_x25519_pk);
  body[wire::kId] = e.message_id;
  body[wire::kNonce] = hex_bytes_array(e.nonce_hex);
  body[wire::kTo] = e.to;
  body[wire::kType] = e.type;
  // Absent rather than empty: an empty array would read as "a key was used".
  if (e.handshake.used_otk) body[wire::kUsedOtkId] = hex_bytes_array(*e.handshake.used_otk);
  if (e.sender_name) body[wire::kSenderName] = *e.sender_name;
  return body;
}

json ratchet_body(const RatchetEnvelope& e) {
  json body = json::object();
  body[wire::kCiphertext] = bytes_array(e.ratchet_message_json);
  body[wire::kFromSealedCert] = bytes_array(e.own_x25519_pk);
  body[wire::kId] = e.message_id;
  // The wire carries the counter as a 32-bit number.
  body[wire::kMessageNumber] = static_cast<std::uint32_t>(e.counter_before & 0xffffffffu);
  // The sealed message inside "ciphertext" carries its own nonce.
  body[wire::kNonce] = json::array();
  body[wire::kTo] = e.to;
  body[wire::kType] = wire::kPostedMessage;
  return body;
}

json legacy_body(const LegacyEnvelope& e) {
  json body = json::object();
  body[wire::kCiphertext] = e.ciphertext_hex;
  body[wire::kId] = e.message_id;
  body[wire::kNonce] = e.nonce_hex;
  body[wire::kSenderPk] = e.own_x25519_pk;
  body[wire::kTo] = e.to;
  return body;
}

}  // namespace

json envelope_json(const Envelope& envelope) {
  struct Writer {
    json operator()(const PrekeyEnvelope& e) const { return prekey_body(e); }
    json operator()(const RatchetEnvelope& e) const { return ratchet_body(e); }
    json operator()(const LegacyEnvelope& e) const { return legacy_body(e); }
  };
  return std::visit(Writer{}, envelope);
}

Envelope build_prekey_envelope(const std::string& type, const std::string& to,
                               const std::string& own_x25519_pk, const std::string& message_id,
                               const std::string& ratchet_message_json,
                               const std::string& nonce_hex, const PendingX3dh& handshake,
                               const std::optional<std::string>& sender_name) {
  return PrekeyEnvelope{type,      to,        own_x25519_pk, message_id, ratchet_message_json,
                        nonce_hex, handshake, sender_name};
}

Envelope build_message_envelope(const std::string& to, const std::string& own_x25519_pk,
                                const std::string& message_id,
                                const std::string& ratchet_message_json,
                                std::uint64_t counter_before) {
  return RatchetEnvelope{to, own_x25519_pk, message_id, ratchet_message_json, counter_before};
}

Envelope build_legacy_envelope(const std::string& to, const std::string& own_x25519_pk,
                               const std::string& message_id, const std::string& nonce_hex,
                               const std::string& ciphertext_hex) {
  return LegacyEnvelope{to, own_x25519_pk, message_id, nonce_hex, ciphertext_hex};
}

}  // namespace qn
