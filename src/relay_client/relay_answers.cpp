/*
 * Turns JSON answers and pushed frames into plain records, checking the type of each value before
 * using it. The functions share no state. Both pushed frames and stored messages pass through
 * read_delivered(), and the stored ones then have their kind replaced. Most gaps become a default
 * or an absent value rather than an error, so callers must look at the fields they depend on.
 */
#include "relay_client/relay_answers.h"

#include <cstdint>

#include "base/account_retirement.h"
#include "base/envelope_wire.h"

namespace qn {

using nlohmann::json;

bool identity_not_registered(const json& answer) {
  return json_text_member(answer, "status") == std::optional<std::string>("not_found");
}

// An answer of {} counts as registered with both keys absent, so the first field alone does not
// promise usable keys.
RelayIdentity read_identity(const json& answer) {
  return {!identity_not_registered(answer), json_text_member(answer, "x25519_public_key"),
          json_text_member(answer, "ed25519_public_key")};
}

std::optional<std::string> read_registration_key(const json& answer) {
  std::optional<std::string> key = json_text_member(answer, "relay_key");
  // One wrong character refuses the whole key: 64 characters with a single 'A' among them give
  // nothing, and are not folded to lowercase.
  if (!key || key->size() != 64) return std::nullopt;
  for (char c : *key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return key;
}

RelayPrekeyBundle read_prekey_bundle(const json& answer) {
  RelayPrekeyBundle out;
  // A missing key becomes empty text while a missing signature stays absent, so the two gaps are
  // tested differently.
  out.signed_pre_key = json_text_member(answer, "signed_pre_key").value_or("");
  out.signed_pre_key_sig = json_text_member(answer, "signed_pre_key_sig");
  if (answer.is_object()) {
    const auto it = answer.find("one_time_pre_keys");
    if (it != answer.end() && it->is_array()) {
      for (const auto& key : *it) {
        // Takes the first text element and skips others: [7, "k1", "k2"] gives "k1". With no text
        // element the field keeps its default.
        if (key.is_string()) {
          out.one_time_pre_key = key.get<std::string>();
          break;
        }
      }
    }
  }
  return out;
}

std::optional<RelayPresence> read_presence(const json& answer, const std::string& user_id) {
  if (!answer.is_object()) return std::nullopt;
  const auto it = answer.find(user_id);
  if (it == answer.end()) return std::nullopt;
  RelayPresence out;
  if (!it->is_object()) return out;  // a member of another type reads as all defaults
  const auto online = it->find("online");
  // The type is tested before get<bool>(), which throws on a value that is not a boolean;
  // "online": "yes" therefore reads as false.
  out.online = online != it->end() && online->is_boolean() && online->get<bool>();
  if (auto p = json_text_member(*it, "platform")) out.platform = std::move(*p);
  if (auto v = json_text_member(*it, "version")) out.version = std::move(*v);
  return out;
}

std::optional<std::string> read_challenge(const json& answer) {
  return json_text_member(answer, "challenge");
}

DeliveredMessage read_delivered(const json& message) {
  DeliveredMessage d;
  // A value that is not an object still yields a record, marked as such, so callers must check
  // is_object before trusting the other fields.
  if (!message.is_object()) {
    d.is_object = false;
    return d;
  }
  d.kind = json_text_member(message, wire::kType).value_or(wire::kDeliveredMessage);
  d.sender_pk = json_text_member(message, wire::kSenderPk).value_or("");
  d.ciphertext = json_text_member(message, wire::kCiphertext).value_or("");
  d.nonce = json_text_member(message, wire::kNonce).value_or("");
  d.id = json_text_member(message, wire::kId).value_or("");
  d.message_id = json_text_member(message, "message_id").value_or("");
  if (const auto flag = message.find("unreadable"); flag != message.end() && flag->is_boolean()) {
    d.unreadable = flag->get<bool>();
  }
  if (const auto flag = message.find(kResetNoticeMember);
      flag != message.end() && flag->is_boolean()) {
    d.recipient_reset = flag->get<bool>();
  }
  // A negative or fractional value such as -5 or 1.5 leaves the default in place. Without the sign
  // check, -5 would convert to 18446744073709551611.
  const auto it = message.find(wire::kTimestamp);
  // Any non-negative integer; a value built in memory may carry the signed type.
  if (it != message.end() && it->is_number_integer() &&
      (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)) {
    d.timestamp = it->get<std::uint64_t>();
  }
  // These stay optional, so a reader can tell a missing member from an empty text, which the
  // value_or("") fields above cannot show.
  d.ephemeral_key = json_text_member(message, wire::kEphemeralKey);
  d.used_otk_id = json_text_member(message, wire::kUsedOtkId);
  d.sender_name = json_text_member(message, wire::kSenderName);
  return d;
}

std::optional<DeliveredMessage> read_pushed_frame(const std::string& frame) {
  // With exceptions off, bad JSON comes back as a discarded value. A frame of just 5 is valid
  // JSON, so it gives a record with is_object false, not an absent one.
  const json message = json::parse(frame, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return std::nullopt;
  return read_delivered(message);
}

std::vector<DeliveredMessage> read_offline_messages(const json& answer) {
  std::vector<DeliveredMessage> out;
  if (!answer.is_array()) return out;
  out.reserve(answer.size());
  for (const json& element : answer) {
    // Elements that are not objects are kept too: [{}, 3] gives two records, the second with
    // is_object false.
    DeliveredMessage d = read_delivered(element);
    // Stored messages carry their kind under another name; a stored one's
    // own "type" member, if any, is not what it is.
    if (d.is_object) d.kind = json_text_member(element, "msg_type").value_or("message");
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace qn
