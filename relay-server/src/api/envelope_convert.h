// Turns a posted envelope into the form recipients receive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// A request on a push connection is one JSON object that names its kind under
// "request" and carries the client's own "request_id" (a string of 1 to 128
// characters, or a non-negative integer), which its answer repeats so several
// can be in flight. A post is the posted envelope itself with these two members
// besides: it is read in the same single pass as a body of POST /send, and the
// two members never reach the delivered form.
inline constexpr std::string_view kPostRequest = "post";

struct PushRequestTag {
  std::string kind;     // "request" when it is a string; empty otherwise
  std::string id_json;  // "request_id" as JSON text; empty when missing or unusable
};

// The acknowledgements an "ack" request lists, read in the same pass as the
// rest of the frame (no document tree). Each member keeps only what the checks
// of an acknowledgement need; a member given twice keeps its last value, as
// in a document tree.
inline constexpr std::size_t kMaxAcksPerRequest = 256;

struct AckMember {
  enum class Kind { Absent, String, Boolean, Other };
  Kind kind = Kind::Absent;
  std::string text;  // a string's value
  bool flag = false; // a boolean's value
};

struct AckFields {
  bool is_object = false;
  AckMember message_id, sender_pk, receipt_type, unreadable;
};

struct AckList {
  bool is_array = false;  // "acks" is present and a JSON array
  std::size_t count = 0;  // its entries; only the first kMaxAcksPerRequest + 1 are kept
  std::vector<AckFields> items;
};

struct PushRequest {
  bool malformed = false;  // not one JSON object
  PushRequestTag tag;
  AckList acks;
  // For a post: the envelope, converted as convert_envelope does.
  std::optional<std::variant<ConvertedEnvelope, EnvelopeError>> envelope;
};

PushRequest read_push_request(std::string_view frame, std::int64_t now_ms);

}  // namespace qn::relay
