// Turns a posted envelope into the form recipients receive.
#pragma once

#include <nlohmann/json.hpp>
#include <cstdint>
#include <string>
#include <variant>

namespace qn::relay {

struct ConvertedEnvelope {
  std::string to;
  std::string id;
  std::string sender_id;    // first 16 bytes of sender_pk: whom the receipt goes to
  nlohmann::json delivered;  // kind under "type"
};

struct EnvelopeError {
  std::string message;
};

// Checks the posted envelope and converts it: byte arrays become lowercase hex,
// "from_sealed_cert" becomes "sender_pk", the posted kind its delivered name,
// and "timestamp" is `now_ms`. Members the delivered form has no use for are dropped.
std::variant<ConvertedEnvelope, EnvelopeError> convert_envelope(const nlohmann::json& posted,
                                                                std::int64_t now_ms);

}  // namespace qn::relay
