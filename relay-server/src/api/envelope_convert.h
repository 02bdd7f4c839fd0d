// Turns a posted envelope into the form recipients receive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace qn::relay {

struct ConvertedEnvelope {
  std::string to;
  std::string id;
  std::string sender_id;  // the sender's user id (the key text's first 16 hex digits): whom the receipt goes to
  std::string delivered;  // the delivered form as compact JSON, kind under "type"
};

struct EnvelopeError {
  std::string message;  // the 400 answer's text
};

// Parses the posted body once, straight into the delivered form (no document
// tree: byte arrays go from their integers to hex as they are read). Checks it
// and converts: byte arrays become lowercase hex, "from_sealed_cert" becomes
// "sender_pk", the posted kind its delivered name, and "timestamp" is `now_ms`.
// Members the delivered form has no use for are dropped; keys come out in
// sorted order, as the relay has always written them.
std::variant<ConvertedEnvelope, EnvelopeError> convert_envelope(std::string_view posted,
                                                                std::int64_t now_ms);

}  // namespace qn::relay
