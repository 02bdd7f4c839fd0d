#include "api/envelope_convert.h"

#include <nlohmann/json.hpp>

#include <array>

#include "base/envelope_wire.h"
#include "base/json_string.h"
#include "base/utf8.h"
#include "common/validate.h"
#include "quillnest_crypto.h"

namespace qn::relay {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxIdLength = 128;
constexpr std::size_t kMaxSenderLength = 128;
constexpr std::size_t kMaxSenderNameLength = 256;

// The members the conversion reads; every other member is parsed and dropped.
enum Member {
  kTo, kId, kType, kCiphertext, kEphemeralKey, kUsedOtkId, kNonce, kFromSealedCert,
  kSenderPk, kSenderName, kMessageNumber,
  // A request on a push connection: its kind and the client's id for it.
  kRequest, kRequestId, kMemberCount
};
constexpr std::array<std::string_view, kMemberCount> kMemberNames = {
    wire::kTo, wire::kId, wire::kType, wire::kCiphertext, wire::kEphemeralKey, wire::kUsedOtkId,
    wire::kNonce, wire::kFromSealedCert, wire::kSenderPk, wire::kSenderName,
    wire::kMessageNumber, "request", "request_id"};

// One top-level member as read: only what the checks and the output need.
struct Field {
  enum class Kind { Absent, String, Array, Unsigned, Signed, Other };
  Kind kind = Kind::Absent;
  std::string text;        // a string's value, or an array's bytes
  bool bytes_ok = true;    // an array holds only integers 0..255
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
};

// Collects the top-level members of the posted object while the parser reads
// it. A member given twice keeps its last value, as a document tree would.
class EnvelopeReader : public nlohmann::json_sax<json> {
 public:
  std::array<Field, kMemberCount> fields;
  bool top_is_object = false;
  AckList acks;  // the "acks" of an acknowledgement request

  bool null() override { return scalar(AckMember::Kind::Other); }
  bool boolean(bool v) override {
    if (AckMember* m = ack_value(AckMember::Kind::Boolean, false)) m->flag = v;
    return scalar_rest();
  }
  bool number_integer(number_integer_t v) override {
    ack_value(AckMember::Kind::Other, false);
    if (Field* f = member_value()) {
      f->kind = Field::Kind::Signed;
      f->signed_value = v;
    } else if (in_bytes()) {
      array_field_->bytes_ok = false;  // negative
    }
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    ack_value(AckMember::Kind::Other, false);
    if (Field* f = member_value()) {
      f->kind = Field::Kind::Unsigned;
      f->unsigned_value = v;
    } else if (in_bytes()) {
      if (v > 255) array_field_->bytes_ok = false;
      else array_field_->text += static_cast<char>(v);
    }
    return true;
  }
  bool number_float(number_float_t, const string_t&) override {
    return scalar(AckMember::Kind::Other);
  }
  bool string(string_t& v) override {
    if (AckMember* m = ack_value(AckMember::Kind::String, false)) m->text = v;
    if (Field* f = member_value()) {
      f->kind = Field::Kind::String;
      f->text = std::move(v);
    } else if (in_bytes()) {
      array_field_->bytes_ok = false;
    }
    return true;
  }
  bool binary(binary_t&) override { return scalar(AckMember::Kind::Other); }
  bool start_object(std::size_t) override {
    ack_value(AckMember::Kind::Other, true);
    if (depth_ == 0) top_is_object = true;
    if (Field* f = member_value()) f->kind = Field::Kind::Other;
    else if (in_bytes()) array_field_->bytes_ok = false;
    ++depth_;
    current_ = nullptr;
    return true;
  }
  bool key(string_t& k) override {
    current_ = nullptr;
    ack_member_ = nullptr;
    acks_next_ = false;
    if (depth_ == 3 && in_acks_ && item_open_) return ack_key(k);
    if (depth_ != 1) return true;
    if (k == "acks") {
      acks_next_ = true;
      acks = AckList{};
      return true;
    }
    for (std::size_t i = 0; i < kMemberCount; ++i) {
      if (kMemberNames[i] == k) {
        current_ = &fields[i];
        *current_ = Field{};
        break;
      }
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 2) item_open_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1 && acks_next_) {
      acks_next_ = false;
      acks.is_array = true;
      in_acks_ = true;
    } else {
      ack_value(AckMember::Kind::Other, false);
    }
    if (Field* f = member_value()) {
      f->kind = Field::Kind::Array;
      array_field_ = f;
      f->text.reserve(256);
    } else if (in_bytes()) {
      array_field_->bytes_ok = false;  // nested
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) {
      array_field_ = nullptr;
      in_acks_ = false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // The member the next value belongs to, when it is a top-level member we read.
  Field* member_value() {
    if (depth_ != 1 || !current_) return nullptr;
    Field* f = current_;
    current_ = nullptr;
    return f;
  }
  // Inside a top-level array of a member we read (at any depth below it).
  bool in_bytes() const { return array_field_ != nullptr && depth_ >= 2; }
  bool scalar(AckMember::Kind ack_kind) {
    ack_value(ack_kind, false);
    return scalar_rest();
  }
  bool scalar_rest() {
    if (Field* f = member_value()) f->kind = Field::Kind::Other;
    else if (in_bytes()) array_field_->bytes_ok = false;
    return true;
  }

  // Takes a value (about to be read) for the acknowledgements: "acks" itself
  // when it is not an array, one of its entries, or a member of an entry. The
  // member to fill, when the value is one the checks read.
  AckMember* ack_value(AckMember::Kind kind, bool opens_object) {
    if (depth_ == 1 && acks_next_) {
      acks_next_ = false;  // "acks" that is not an array
      return nullptr;
    }
    if (!in_acks_) return nullptr;
    if (depth_ == 2) {
      ++acks.count;
      item_open_ = false;
      if (acks.items.size() > kMaxAcksPerRequest) return nullptr;
      acks.items.emplace_back().is_object = opens_object;
      item_open_ = opens_object;
      return nullptr;
    }
    if (depth_ != 3 || !ack_member_) return nullptr;
    AckMember* m = ack_member_;
    ack_member_ = nullptr;
    *m = AckMember{};
    m->kind = opens_object ? AckMember::Kind::Other : kind;
    return m;
  }
  bool ack_key(const string_t& k) {
    AckFields& item = acks.items.back();
    if (k == "message_id") ack_member_ = &item.message_id;
    else if (k == "sender_pk") ack_member_ = &item.sender_pk;
    else if (k == "receipt_type") ack_member_ = &item.receipt_type;
    else if (k == "unreadable") ack_member_ = &item.unreadable;
    return true;
  }

  int depth_ = 0;
  Field* current_ = nullptr;      // the member whose value comes next
  Field* array_field_ = nullptr;  // the member whose array is being read
  bool acks_next_ = false;        // the next value is the top-level "acks"
  bool in_acks_ = false;          // inside the top-level "acks" array
  bool item_open_ = false;        // inside an entry of it that is kept and an object
  AckMember* ack_member_ = nullptr;  // the entry's member whose value comes next
};

void append_key(std::string& out, std::string_view key) {
  out += out.size() == 1 ? "\"" : ",\"";
  out += key;
  out += "\":";
}

// The request's own members, when the frame carries them in a usable form.
PushRequestTag request_tag(const EnvelopeReader& reader) {
  using Kind = Field::Kind;
  PushRequestTag tag;
  const auto& f = reader.fields;
  if (f[kRequest].kind == Kind::String) tag.kind = f[kRequest].text;
  const Field& id = f[kRequestId];
  if (id.kind == Kind::Unsigned) {
    tag.id_json = std::to_string(id.unsigned_value);
  } else if (id.kind == Kind::String && !id.text.empty() &&
             utf8_length(id.text) <= kMaxIdLength) {
    append_json_string(tag.id_json, id.text);
  }
  return tag;
}

std::variant<ConvertedEnvelope, EnvelopeError> convert_fields(EnvelopeReader& reader,
                                                              std::size_t posted_size,
                                                              std::int64_t now_ms);

}  // namespace

std::variant<ConvertedEnvelope, EnvelopeError> convert_envelope(std::string_view posted,
                                                                std::int64_t now_ms) {
  EnvelopeReader reader;
  if (!json::sax_parse(posted.begin(), posted.end(), &reader)) {
    return EnvelopeError{"malformed JSON"};
  }
  return convert_fields(reader, posted.size(), now_ms);
}

PushRequest read_push_request(std::string_view frame, std::int64_t now_ms) {
  PushRequest request;
  EnvelopeReader reader;
  if (!json::sax_parse(frame.begin(), frame.end(), &reader) || !reader.top_is_object) {
    request.malformed = true;
    return request;
  }
  request.tag = request_tag(reader);
  request.acks = std::move(reader.acks);
  if (request.tag.kind == kPostRequest) {
    request.envelope = convert_fields(reader, frame.size(), now_ms);
  }
  return request;
}

namespace {

std::variant<ConvertedEnvelope, EnvelopeError> convert_fields(EnvelopeReader& reader,
                                                              std::size_t posted_size,
                                                              std::int64_t now_ms) {
  auto error = [](std::string m) { return EnvelopeError{std::move(m)}; };
  if (!reader.top_is_object) return error("envelope must be a JSON object");
  auto& f = reader.fields;
  using Kind = Field::Kind;

  if (f[kTo].kind != Kind::String) return error("'to' must be a string");
  if (f[kId].kind != Kind::String) return error("'id' must be a string");
  const std::string& id_text = f[kId].text;
  if (id_text.empty() || utf8_length(id_text) > kMaxIdLength) {
    return error("'id' must hold 1 to 128 characters");
  }

  std::string_view kind = wire::kDeliveredMessage;
  const bool legacy = f[kType].kind == Kind::Absent;
  if (!legacy) {
    if (f[kType].kind != Kind::String) return error("'type' must be a string");
    const std::string& posted_kind = f[kType].text;
    if (posted_kind == wire::kPostedContactHello) kind = wire::kDeliveredContactHello;
    else if (posted_kind == wire::kPostedPreKeyMessage) kind = wire::kDeliveredPreKeyMessage;
    else if (posted_kind == wire::kPostedMessage) kind = wire::kDeliveredMessage;
    else return error("unknown envelope type");
  }

  // Sealed data: byte arrays become lowercase hex; text (the legacy form) is kept.
  for (Member m : {kCiphertext, kEphemeralKey, kUsedOtkId, kNonce}) {
    const Field& field = f[m];
    const std::string name(kMemberNames[m]);
    if (field.kind == Kind::Absent || field.kind == Kind::String) continue;
    if (field.kind != Kind::Array) return error("'" + name + "' must be a byte array or a string");
    if (!field.bytes_ok) return error("'" + name + "' must hold integers 0 to 255");
  }

  // The sender's key text: carried as character codes by the typed forms, as text
  // by the legacy form. Every form must name its sender: the recipient files the
  // message under it and acknowledges it with it, and the receipt goes to it.
  std::string sender;
  if (!legacy) {
    const Field& cert = f[kFromSealedCert];
    if (cert.kind == Kind::Absent) return error("'from_sealed_cert' is required");
    if (cert.kind != Kind::Array) return error("'from_sealed_cert' must be a byte array");
    if (!cert.bytes_ok) return error("'from_sealed_cert' must hold integers 0 to 255");
    if (!is_valid_utf8(cert.text)) return error("'from_sealed_cert' must be UTF-8 text");
    sender = cert.text;
  } else {
    const Field& pk = f[kSenderPk];
    if (pk.kind == Kind::Absent) return error("'sender_pk' is required");
    if (pk.kind != Kind::String) return error("'sender_pk' must be a string");
    sender = pk.text;
  }
  if (sender.empty() || utf8_length(sender) > kMaxSenderLength) {
    return error(legacy ? "'sender_pk' must hold 1 to 128 characters"
                        : "'from_sealed_cert' must hold 1 to 128 characters");
  }
  // The recipient acknowledges a message with the sender's user id, the first
  // 16 characters of the key text. A sender that does not start with one
  // could never be matched by an acknowledgement (a cut through a character
  // cannot even be written in JSON), so its message would stay held for good.
  constexpr std::size_t kUserIdLength = 16;
  if (sender.size() < kUserIdLength ||
      !is_user_id(std::string_view(sender).substr(0, kUserIdLength))) {
    return error(std::string(legacy ? "'sender_pk'" : "'from_sealed_cert'") +
                 " must start with the sender's user id (16 lowercase hex digits)");
  }
  const Field& name = f[kSenderName];
  if (name.kind != Kind::Absent && name.kind != Kind::String) {
    return error("'sender_name' must be a string");
  }
  // A display name, shown by the recipient's client in lists and notices.
  if (name.kind == Kind::String && utf8_length(name.text) > kMaxSenderNameLength) {
    return error("'sender_name' must hold at most 256 characters");
  }
  const Field& number = f[kMessageNumber];
  if (number.kind != Kind::Absent && number.kind != Kind::Unsigned &&
      number.kind != Kind::Signed) {
    return error("'message_number' must be an integer");
  }

  // Written in sorted key order.
  std::string out;
  out.reserve(posted_size + 64);
  out += '{';
  auto sealed = [&](Member m) {
    const Field& field = f[m];
    if (field.kind == Kind::Absent) return;
    append_key(out, kMemberNames[m]);
    if (field.kind == Kind::String) {
      append_json_string(out, field.text);
    } else {
      out += '"';
      out += crypto::hex_encode(std::string_view(field.text));
      out += '"';
    }
  };
  sealed(kCiphertext);
  sealed(kEphemeralKey);
  append_key(out, wire::kId);
  append_json_string(out, id_text);
  if (number.kind != Kind::Absent) {
    append_key(out, wire::kMessageNumber);
    out += number.kind == Kind::Unsigned ? std::to_string(number.unsigned_value)
                                         : std::to_string(number.signed_value);
  }
  sealed(kNonce);
  if (name.kind == Kind::String) {
    append_key(out, wire::kSenderName);
    append_json_string(out, name.text);
  }
  append_key(out, wire::kSenderPk);
  append_json_string(out, sender);
  append_key(out, wire::kTimestamp);
  out += std::to_string(now_ms);
  append_key(out, wire::kTo);
  append_json_string(out, f[kTo].text);
  append_key(out, wire::kType);
  append_json_string(out, kind);
  sealed(kUsedOtkId);
  out += '}';

  ConvertedEnvelope result;
  result.to = std::move(f[kTo].text);
  result.id = id_text;
  // Checked above: the first 16 characters are hex digits, one byte each.
  result.sender_id = sender.substr(0, kUserIdLength);
  result.delivered = std::move(out);
  return result;
}

}  // namespace
}  // namespace qn::relay
