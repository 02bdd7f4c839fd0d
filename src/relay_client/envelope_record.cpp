/*
 * Converts envelopes to flat JSON records and back, and bounds the size of the body posted for a
 * text. The "form" member records which kind of envelope was written, and reading uses it to
 * choose the builder. Member names are spelled out separately in the writer and the reader, so a
 * change to one needs the same change in the other.
 */
#include "relay_client/envelope_record.h"

#include <string>
#include <type_traits>

namespace qn {
namespace {

using nlohmann::json;

// Null when the member is missing or not a string. The pointer leads into `r` and is valid only
// while `r` lives unchanged.
const std::string* text(const json& r, const char* name) {
  const auto it = r.find(name);
  return it != r.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The fixed parts of any form: member names, keys, ids, nonces and the
// RatchetMessage's own members, generously counted.
constexpr std::size_t kFixedOverhead = 8192;
// One plaintext byte becomes two hex digits, and a digit such as 'd' is posted as "100,", four
// characters: 2 * 4 = 8.
constexpr std::size_t kBytesPerPlainByte = 8;

}  // namespace

json envelope_record(const Envelope& envelope) {
  return std::visit(
      [](const auto& e) -> json {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, PrekeyEnvelope>) {
          json r{{"form", "prekey"},
                 {"type", e.type},
                 {"to", e.to},
                 {"own", e.own_x25519_pk},
                 {"id", e.message_id},
                 {"message", e.ratchet_message_json},
                 {"nonce", e.nonce_hex},
                 {"ephemeral", e.handshake.ephemeral_key}};
          // Left out when absent, so that reading back tells "none" from an empty string.
          if (e.handshake.used_otk) r["otk"] = *e.handshake.used_otk;
          if (e.sender_name) r["name"] = *e.sender_name;
          return r;
        } else if constexpr (std::is_same_v<T, RatchetEnvelope>) {
          return json{{"form", "ratchet"},         {"to", e.to},
                      {"own", e.own_x25519_pk},    {"id", e.message_id},
                      {"message", e.ratchet_message_json}, {"counter", e.counter_before}};
        } else {
          // The last branch takes every remaining type, so a new kind of envelope needs its own
          // branch and "form" above.
          return json{{"form", "legacy"},      {"to", e.to},
                      {"own", e.own_x25519_pk}, {"id", e.message_id},
                      {"nonce", e.nonce_hex},  {"ciphertext", e.ciphertext_hex}};
        }
      },
      envelope);
}

std::optional<Envelope> envelope_from_record(const json& r) {
  if (!r.is_object()) return std::nullopt;
  const std::string* form = text(r, "form");
  const std::string* to = text(r, "to");
  const std::string* own = text(r, "own");
  const std::string* id = text(r, "id");
  // These four members are common to all forms; the rest are checked per form.
  if (form == nullptr || to == nullptr || own == nullptr || id == nullptr) return std::nullopt;
  if (*form == "prekey") {
    const std::string* type = text(r, "type");
    const std::string* message = text(r, "message");
    const std::string* nonce = text(r, "nonce");
    const std::string* ephemeral = text(r, "ephemeral");
    if (!type || !message || !nonce || !ephemeral) return std::nullopt;
    PendingX3dh handshake{*ephemeral, std::nullopt};
    // "otk" and "name" are optional: without them the record is still accepted and the fields stay
    // empty.
    if (const std::string* otk = text(r, "otk")) handshake.used_otk = *otk;
    std::optional<std::string> name;
    if (const std::string* n = text(r, "name")) name = *n;
    return build_prekey_envelope(*type, *to, *own, *id, *message, *nonce, handshake, name);
  }
  if (*form == "ratchet") {
    const std::string* message = text(r, "message");
    const auto counter = r.find("counter");
    // The counter is written from an unsigned 64-bit value, so a negative or fractional number
    // marks a damaged record.
    if (!message || counter == r.end() || !counter->is_number_unsigned()) return std::nullopt;
    return build_message_envelope(*to, *own, *id, *message, counter->get<std::uint64_t>());
  }
  if (*form == "legacy") {
    const std::string* nonce = text(r, "nonce");
    const std::string* ciphertext = text(r, "ciphertext");
    if (!nonce || !ciphertext) return std::nullopt;
    return build_legacy_envelope(*to, *own, *id, *nonce, *ciphertext);
  }
  return std::nullopt;
}

// For 1000 text bytes and a 20-byte name: 8 * 1020 + 8192 = 16352.
std::size_t posted_size_bound(std::size_t text_bytes, std::size_t name_bytes) {
  return kBytesPerPlainByte * (text_bytes + name_bytes) + kFixedOverhead;
}

// The limit itself still fits: text and name may total 31744 bytes, since 8 * 31744 + 8192 =
// 262144; one byte more is refused.
bool fits_relay_limit(std::size_t text_bytes, std::size_t name_bytes) {
  return posted_size_bound(text_bytes, name_bytes) <= kRelayBodyLimit;
}

}  // namespace qn
