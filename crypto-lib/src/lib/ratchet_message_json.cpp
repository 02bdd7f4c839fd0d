/*
 * Converts a ratchet message to a JSON object and back. The writer appends six members in a fixed
 * order, while the reader passes a table of names and destinations to the shared record reader, so
 * a member added on one side must be added on the other under the same name.
 */
#include "crypto_internal.h"
#include "json_record.h"

namespace qn::crypto {

std::string ratchet_message_to_json(const RatchetMessage& m) {
  using namespace detail;
  std::string out;
  // Only a size hint: a record that outgrows it makes the string reallocate.
  out.reserve(160 + m.ciphertext.size() + m.associated_data.size());
  out += "{\"id\":";
  json_put_string(out, m.id);
  out += ",\"header_key\":";
  json_put_string(out, m.header_key);
  out += ",\"chain_index\":";
  json_put_u64(out, m.chain_index);
  out += ",\"ciphertext\":";
  json_put_string(out, m.ciphertext);
  out += ",\"nonce\":";
  json_put_string(out, m.nonce);
  out += ",\"associated_data\":";
  json_put_string(out, m.associated_data);
  out += '}';
  return out;
}

Result<RatchetMessage> ratchet_message_from_json(std::string_view json) {
  RatchetMessage m;
  // Each entry sets one destination, text or number, and leaves the other null.
  if (auto err = detail::read_record_fields(json, {{"id", &m.id, nullptr},
                                    {"header_key", &m.header_key, nullptr},
                                    {"chain_index", nullptr, &m.chain_index},
                                    {"ciphertext", &m.ciphertext, nullptr},
                                    {"nonce", &m.nonce, nullptr},
                                    {"associated_data", &m.associated_data, nullptr}})) {
    return *err;
  }
  return m;
}

}  // namespace qn::crypto
