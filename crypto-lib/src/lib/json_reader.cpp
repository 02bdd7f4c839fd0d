#include <algorithm>
#include <nlohmann/json.hpp>

#include "crypto_internal.h"
#include "json_record.h"

namespace qn::crypto::detail {
namespace {

using json = nlohmann::json;

// A single pass over the text that keeps only what the records need. The DOM
// parser would silently keep one of two equal member names; here they are an
// error at every depth.
class RecordSax final : public nlohmann::json_sax<json> {
 public:
  std::vector<JsonMember> members;
  std::string error;

  bool null() override { return scalar(JsonMember::Kind::Null); }
  bool boolean(bool) override { return scalar(JsonMember::Kind::Other); }
  bool number_integer(number_integer_t v) override {
    // The lexer reports non-negative integers as unsigned; these are negative.
    (void)v;
    return scalar(JsonMember::Kind::Other);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (frames_.size() == 1) {
      if (!begin_member(JsonMember::Kind::Unsigned)) return false;
      members.back().number = v;
      return true;
    }
    Bytes* target = byte_target();
    if (target != nullptr && v <= 255) {
      target->push_back(static_cast<std::uint8_t>(v));
    } else {
      spoil();
    }
    return true;
  }
  bool number_float(number_float_t, const string_t&) override {
    return scalar(JsonMember::Kind::Other);
  }
  bool string(string_t& v) override {
    if (frames_.size() == 1) {
      if (!begin_member(JsonMember::Kind::String)) return false;
      members.back().text = std::move(v);
      return true;
    }
    return scalar(JsonMember::Kind::Other);
  }
  bool binary(binary_t&) override { return scalar(JsonMember::Kind::Other); }

  bool start_object(std::size_t) override {
    if (frames_.empty()) {
      frames_.push_back(Frame{true, {}});
      return true;
    }
    if (frames_.size() == 1) {
      if (!begin_member(JsonMember::Kind::ByteMap)) return false;
    } else {
      spoil();
    }
    frames_.push_back(Frame{true, {}});
    return true;
  }

  bool key(string_t& k) override {
    Frame& f = frames_.back();
    if (std::find(f.keys.begin(), f.keys.end(), k) != f.keys.end()) {
      error = "duplicate member `" + k + "`";
      return false;
    }
    f.keys.push_back(k);
    if (frames_.size() == 1) {
      pending_key_ = std::move(k);
    } else if (frames_.size() == 2 && !members.empty() &&
               members.back().kind == JsonMember::Kind::ByteMap) {
      map_key_ = std::move(k);
    }
    return true;
  }

  bool end_object() override {
    frames_.pop_back();
    return true;
  }

  bool start_array(std::size_t) override {
    if (frames_.empty()) {
      error = "expected a JSON object";
      return false;
    }
    if (frames_.size() == 1) {
      if (!begin_member(JsonMember::Kind::ByteArray)) return false;
    } else if (frames_.size() == 2 && members.back().kind == JsonMember::Kind::ByteMap) {
      members.back().map.emplace_back(std::move(map_key_), Bytes{});
      members.back().map.back().second.reserve(32);
    } else {
      spoil();
    }
    frames_.push_back(Frame{false, {}});
    return true;
  }

  bool end_array() override {
    frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  struct Frame {
    bool object;
    std::vector<std::string> keys;
  };

  bool begin_member(JsonMember::Kind kind) {
    JsonMember m;
    m.name = std::move(pending_key_);
    m.kind = kind;
    if (kind == JsonMember::Kind::ByteArray) m.bytes.reserve(32);
    members.push_back(std::move(m));
    return true;
  }

  // A scalar value: a member of its own at the top level; inside a member it
  // makes that member something the records do not use.
  bool scalar(JsonMember::Kind kind) {
    if (frames_.empty()) {
      error = "expected a JSON object";
      return false;
    }
    if (frames_.size() == 1) return begin_member(kind);
    spoil();
    return true;
  }

  // Where a byte belongs: the array of a ByteArray member, or one entry of a
  // ByteMap member. Null when the current container is of neither shape.
  Bytes* byte_target() {
    if (members.empty()) return nullptr;
    JsonMember& m = members.back();
    if (frames_.size() == 2 && m.kind == JsonMember::Kind::ByteArray && !frames_.back().object)
      return &m.bytes;
    if (frames_.size() == 3 && m.kind == JsonMember::Kind::ByteMap && !frames_.back().object &&
        !m.map.empty())
      return &m.map.back().second;
    return nullptr;
  }

  void spoil() {
    if (members.empty() || frames_.size() < 2) return;
    JsonMember& m = members.back();
    if (m.kind != JsonMember::Kind::Other) {
      wipe(m.bytes);
      for (auto& [k, v] : m.map) wipe(v);
      m.bytes.clear();
      m.map.clear();
      m.kind = JsonMember::Kind::Other;
    }
  }

  std::vector<Frame> frames_;
  std::string pending_key_;
  std::string map_key_;
};

}  // namespace

Result<std::vector<JsonMember>> read_json_record(std::string_view text) {
  RecordSax sax;
  bool ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true);
  if (!ok) {
    wipe_members(sax.members);
    return serialization_error(sax.error.empty() ? "invalid JSON" : sax.error);
  }
  return std::move(sax.members);
}


std::optional<CryptoError> read_record_fields(std::string_view json, std::initializer_list<RecordField> fields) {
  auto parsed = detail::read_json_record(json);
  if (!parsed) return parsed.error();
  std::vector<bool> seen(fields.size(), false);
  for (auto& m : parsed.value()) {
    std::size_t i = 0;
    for (const RecordField& f : fields) {
      if (m.name == f.name) {
        if (f.text != nullptr) {
          if (m.kind != JsonMember::Kind::String) return serialization_error("invalid type for `" + m.name + "`");
          *f.text = std::move(m.text);
        } else {
          if (m.kind != JsonMember::Kind::Unsigned) return serialization_error("invalid type for `" + m.name + "`");
          *f.number = m.number;
        }
        seen[i] = true;
      }
      ++i;
    }
  }
  std::size_t i = 0;
  for (const RecordField& f : fields) {
    if (!seen[i++]) return serialization_error(std::string("missing field `") + f.name + "`");
  }
  return std::nullopt;
}

void wipe_members(std::vector<JsonMember>& members) {
  for (auto& m : members) {
    wipe(m.bytes);
    for (auto& [k, v] : m.map) wipe(v);
  }
}

}  // namespace qn::crypto::detail
