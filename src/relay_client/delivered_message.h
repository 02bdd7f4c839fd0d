// A message the relay delivers, pushed on the WebSocket or fetched from the
// stored list, as the receiving side reads it. Every member comes from the
// network: one that was missing or of another JSON type reads as its default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qn {

struct DeliveredMessage {
  // False when the delivered value was not a JSON object at all; nothing
  // else is set then.
  bool is_object = true;
  std::string kind = "message";
  std::string sender_pk;
  std::string ciphertext;
  std::string nonce;
  std::string id;
  // A receipt ("type" "receipt") names the acknowledged message here, and the
  // partner who acknowledged it in sender_pk.
  std::string message_id;
  // A receipt that is the relay's notice of a message of ours the partner
  // could not read; it carries its own id, to be acknowledged like a message.
  bool unreadable = false;
  // A receipt that is the relay's notice that the partner retired their
  // identity (reset their account) before taking the message named in
  // message_id; acknowledged like a message under its own id.
  bool recipient_reset = false;
  std::uint64_t timestamp = 0;  // only a non-negative integer is taken
  std::optional<std::string> ephemeral_key;
  std::optional<std::string> used_otk_id;
  std::optional<std::string> sender_name;
};

}  // namespace qn
