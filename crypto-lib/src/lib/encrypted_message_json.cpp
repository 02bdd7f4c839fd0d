/*
 * Writes a legacy-scheme message as compact JSON and reads it back. The writer fixes the member
 * order; the reader goes by name, so it takes the members in any order and skips unknown ones.
 */
#include "crypto_internal.h"
#include "json_record.h"

namespace qn::crypto {

std::string encrypted_message_to_json(const EncryptedMessage& m) {
  using namespace detail;
  std::string out;
  out.reserve(200 + m.ciphertext.size());
  out += "{\"id\":";
  json_put_string(out, m.id);
  out += ",\"sender_pk\":";
  json_put_string(out, m.sender_pk);
  out += ",\"nonce\":";
  json_put_string(out, m.nonce);
  out += ",\"ciphertext\":";
  json_put_string(out, m.ciphertext);
  out += ",\"timestamp\":";
  json_put_u64(out, m.timestamp);
  out += '}';
  return out;
}

Result<EncryptedMessage> encrypted_message_from_json(std::string_view json) {
  EncryptedMessage m;
  // Each row sets one target pointer, text or number, which also decides the JSON type that is
  // accepted.
  if (auto err = detail::read_record_fields(json, {{"id", &m.id, nullptr},
                                    {"sender_pk", &m.sender_pk, nullptr},
                                    {"nonce", &m.nonce, nullptr},
                                    {"ciphertext", &m.ciphertext, nullptr},
                                    {"timestamp", nullptr, &m.timestamp}})) {
    // The partly filled `m` is dropped here.
    return *err;
  }
  return m;
}

}  // namespace qn::crypto
