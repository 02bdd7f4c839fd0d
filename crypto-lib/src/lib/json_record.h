// Reading and writing the library's fixed JSON records (RatchetState,
// RatchetMessage, EncryptedMessage). Writing is done by hand because the
// shapes are fixed and the ratchet state is written on every message.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillnest_crypto.h"

namespace qn::crypto::detail {

// ---- writing

void json_put_string(std::string& out, std::string_view text);  // quoted and escaped
void json_put_bytes(std::string& out, const std::uint8_t* data, std::size_t len);  // [1,2,3]
void json_put_u64(std::string& out, std::uint64_t value);
void json_put_optional_bytes(std::string& out, const std::optional<Bytes>& bytes);

// ---- reading

// One member of a record's top-level object, reduced to the value shapes the
// records use. Anything else is kept as `Other` so unknown members can be
// ignored while known members of the wrong type are refused.
struct JsonMember {
  enum class Kind { Null, Unsigned, String, ByteArray, ByteMap, Other };
  std::string name;
  Kind kind = Kind::Other;
  std::uint64_t number = 0;
  std::string text;
  Bytes bytes;
  std::vector<std::pair<std::string, Bytes>> map;  // ByteMap: member name -> byte array
};

// Parses a JSON object into its members. Fails with Serialization on bad JSON,
// a non-object, or any object (at any depth) that names a member twice.
Result<std::vector<JsonMember>> read_json_record(std::string_view json);

// A string or unsigned member of a flat record.
struct RecordField {
  const char* name;
  std::string* text;       // string member, or
  std::uint64_t* number;   // unsigned member
};

// Fills `fields` from a record's text; all of them are required, other members
// are ignored.
std::optional<CryptoError> read_record_fields(std::string_view json,
                                              std::initializer_list<RecordField> fields);

// Wipes every byte buffer held by the members (they may carry key material).
void wipe_members(std::vector<JsonMember>& members);

CryptoError serialization_error(std::string text);

}  // namespace qn::crypto::detail
