// A JSON reader for the library's flat records. It accepts any JSON text (so
// unknown members of any shape can be skipped), refuses an object that names a
// member twice at any depth, and keeps only the value shapes the records use.
// Written by hand because a state is read for every message: a general DOM or
// event parser spends most of its time on the few hundred small numbers of a
// state's byte arrays.
#include <algorithm>
#include <cstring>

#include "crypto_internal.h"
#include "json_record.h"

namespace qn::crypto::detail {
namespace {

// Limits the recursion of skip(), so deeply nested input ends in an error instead of exhausting
// the stack. The record itself counts as level 1.
constexpr int kMaxDepth = 128;

// A recursive-descent parser that moves one cursor through text it doesn't own, so the text must
// outlive it. Its reading methods return false after recording an error, and callers pass that
// straight up without trying to recover. One Reader reads one record.
class Reader {
 public:
  Reader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Members read before a failure stay in `members`, and the caller has to wipe them.
  bool record(std::vector<JsonMember>& members) {
    ws();
    if (p_ == end_ || *p_ != '{') return fail("expected a JSON object");
    ++p_;
    ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
    } else {
      while (true) {
        JsonMember m;
        ws();
        if (!string(m.name) || !colon()) return false;
        if (!member_value(m)) {
          // This member hasn't been added to `members`, so the caller's wipe_members would not
          // reach these bytes.
          wipe(m.bytes);
          return false;
        }
        members.push_back(std::move(m));
        const Next next = after_item('}');
        if (next == Next::More) continue;
        if (next == Next::Bad) return false;
        break;
      }
    }
    // The views are taken only once the vector has stopped growing; a reallocation would move
    // short names and leave views dangling.
    std::vector<std::string_view> names;
    names.reserve(members.size());
    for (const auto& m : members) names.emplace_back(m.name);
    if (!unique(names)) return false;
    ws();
    if (p_ != end_) return fail("trailing characters");
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& what) {
    // Keeps the first error, which is the one closest to the cause, with the cursor's offset at
    // that moment.
    if (error_.empty()) error_ = what + " at offset " + std::to_string(p_ - begin_);
    return false;
  }

  bool unique(std::vector<std::string_view>& names) {
    std::sort(names.begin(), names.end());
    auto dup = std::adjacent_find(names.begin(), names.end());
    if (dup != names.end()) {
      error_ = "duplicate member `" + std::string(*dup) + "`";
      return false;
    }
    return true;
  }

  enum class Next { More, Closed, Bad };

  // After an item of an array or object: ',' means another item follows,
  // `close` ends the container, anything else is an error.
  Next after_item(char close) {
    // After More the caller must find another item, so a trailing comma fails there: in {"a":1,}
    // the '}' stands where a string is expected.
    ws();
    if (p_ != end_ && *p_ == ',') {
      ++p_;
      return Next::More;
    }
    if (p_ != end_ && *p_ == close) {
      ++p_;
      return Next::Closed;
    }
    fail(close == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
    return Next::Bad;
  }

  void ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool colon() {
    ws();
    if (p_ == end_ || *p_ != ':') return fail("expected ':'");
    ++p_;
    ws();
    return true;
  }

  bool literal(const char* word) {
    std::size_t n = std::strlen(word);
    // The length test comes first so that memcmp never reads past the end. What follows the word
    // is left to the caller, so "nullx" fails at the next separator.
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0)
      return fail("invalid literal");
    p_ += n;
    return true;
  }

  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return fail("invalid \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int v = hex_digit_value(p_[i]);
      if (v < 0) return fail("invalid \\u escape");
      out = (out << 4) | static_cast<std::uint32_t>(v);
    }
    p_ += 4;
    return true;
  }

  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool string(std::string& out) {
    if (p_ == end_ || *p_ != '"') return fail("expected a string");
    ++p_;
    while (true) {
      // Plain characters are checked and copied in runs. A run ends at an ASCII byte or the end of
      // the text, so a valid multi-byte sequence is never split between two runs.
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      if (p_ != run) {
        if (!is_valid_utf8(reinterpret_cast<const std::uint8_t*>(run), static_cast<std::size_t>(p_ - run)))
          return fail("invalid UTF-8 in string");
        out.append(run, p_);
      }
      if (p_ == end_) return fail("unterminated string");
      // The run stopped here on a quote, a backslash or a control character, and only the first
      // two are allowed.
      char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') return fail("control character in string");
      if (p_ == end_) return fail("unterminated string");
      switch (*p_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A low half may only come after a high one, so meeting it first is an error.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone surrogate in string");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("lone surrogate in string");
            p_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate in string");
            // Each half carries 10 bits above 0x10000: D83D DE42 gives 0x10000 + 0xF400 + 0x242 =
            // 0x1F642.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default:
          // Steps back so that the reported offset points at the unknown escape letter.
          --p_;
          return fail("invalid escape");
      }
    }
  }

  // Any JSON number; `is_uint` tells whether it is a non-negative integer
  // that fits 64 bits, in which case `value` holds it.
  bool number(bool& is_uint, std::uint64_t& value) {
    const char* start = p_;
    bool negative = false;
    if (p_ != end_ && *p_ == '-') {
      negative = true;
      ++p_;
    }
    auto digit = [&] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
    if (!digit()) return fail("invalid number");
    // A leading zero ends the integer part. In "01" the 1 is left unread, and the caller refuses
    // it as a missing separator.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    const char* int_end = p_;
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++p_;
      integral = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++p_;
      integral = false;
    }
    // The spelling decides, not the value: "-0", "1.0" and "1e3" are valid numbers but do not
    // count as unsigned.
    is_uint = !negative && integral;
    if (is_uint) {
      std::uint64_t v = 0;
      for (const char* d = start; d != int_end; ++d) {
        auto n = static_cast<std::uint64_t>(*d - '0');
        // Tests before multiplying, as the product could wrap. With v = 1844674407370955161 a next
        // digit of 5 still fits and gives the 64-bit maximum; a 6 does not.
        if (v > (UINT64_MAX - n) / 10) {
          is_uint = false;  // too large: a number, but not one we can hold
          break;
        }
        v = v * 10 + n;
      }
      // Holds only a leading part of the digits when the number was too large, so callers must
      // look at `is_uint` first.
      value = v;
    }
    return true;
  }

  // An array whose elements should all be bytes. Anything else in it is still
  // read (it must be valid JSON) but makes `all_bytes` false.
  bool byte_array(Bytes& out, bool& all_bytes, int depth) {
    ++p_;  // '['
    ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      ws();
      // Fast path: up to three digits followed by a separator.
      const char* q = p_;
      unsigned v = 0;
      int n = 0;
      // Reads up to four digits, so that a longer number shows itself by n == 4 and is left to the
      // slow path.
      while (q != end_ && n < 4 && *q >= '0' && *q <= '9') {
        v = v * 10 + static_cast<unsigned>(*q - '0');
        ++q;
        ++n;
      }
      // Takes only what is surely a whole byte: "256", "07" and "1.5" all fail here. `p_` hasn't
      // moved yet, so the slow path starts again at the element's first character.
      if (n >= 1 && n <= 3 && v <= 255 && !(n > 1 && *p_ == '0') && q != end_ &&
          (*q == ',' || *q == ']' || *q == ' ' || *q == '\n' || *q == '\r' || *q == '\t')) {
        out.push_back(static_cast<std::uint8_t>(v));
        p_ = q;
      } else {
        bool is_uint = false;
        std::uint64_t big = 0;
        if (p_ != end_ && (*p_ == '-' || (*p_ >= '0' && *p_ <= '9'))) {
          if (!number(is_uint, big)) return false;
          // A value this small gets here only with a leading zero or without a separator behind
          // it, and after_item then refuses the array.
          if (is_uint && big <= 255) {
            out.push_back(static_cast<std::uint8_t>(big));
          } else {
            all_bytes = false;
          }
        } else {
          all_bytes = false;
          if (!skip(depth + 1)) return false;
        }
      }
      const Next next = after_item(']');
      if (next == Next::More) continue;
      if (next == Next::Bad) return false;
      return true;
    }
  }

  // The value of a top-level member.
  bool member_value(JsonMember& m) {
    if (p_ == end_) return fail("unexpected end of text");
    switch (*p_) {
      case 'n':
        m.kind = JsonMember::Kind::Null;
        return literal("null");
      case '"':
        m.kind = JsonMember::Kind::String;
        return string(m.text);
      case '[': {
        bool all_bytes = true;
        // A 32-byte key fits without a reallocation, which would free the old buffer with its
        // bytes still in it.
        m.bytes.reserve(32);
        if (!byte_array(m.bytes, all_bytes, 2)) return false;
        // With a foreign element the bytes collected so far stay in the member, but its kind is
        // Other, so readers must check the kind before using them.
        m.kind = all_bytes ? JsonMember::Kind::ByteArray : JsonMember::Kind::Other;
        return true;
      }
      case '{':
        return byte_map(m);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
          bool is_uint = false;
          // `m.number` has a meaning only when the kind becomes Unsigned.
          if (!number(is_uint, m.number)) return false;
          m.kind = is_uint ? JsonMember::Kind::Unsigned : JsonMember::Kind::Other;
          return true;
        }
        m.kind = JsonMember::Kind::Other;
        return skip(2);
    }
  }

  // An object whose members should all be byte arrays.
  bool byte_map(JsonMember& m) {
    m.kind = JsonMember::Kind::ByteMap;
    ++p_;  // '{'
    ws();
    // A wrong shape doesn't stop the reading, because the rest must still be checked as JSON; the
    // kind set above is corrected at the end. An empty object stays a ByteMap.
    bool ok_shape = true;
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    while (true) {
      std::string key;
      ws();
      if (!string(key) || !colon()) return false;
      if (p_ != end_ && *p_ == '[') {
        m.map.emplace_back(std::move(key), Bytes{});
        Bytes& bytes = m.map.back().second;
        bytes.reserve(32);
        bool all_bytes = true;
        if (!byte_array(bytes, all_bytes, 3)) return false;
        ok_shape = ok_shape && all_bytes;
      } else {
        // The empty entry keeps the name in the map so that the duplicate check below sees it.
        m.map.emplace_back(std::move(key), Bytes{});
        ok_shape = false;
        if (!skip(3)) return false;
      }
      const Next next = after_item('}');
      if (next == Next::More) continue;
      if (next == Next::Bad) return false;
      break;
    }
    std::vector<std::string_view> keys;
    keys.reserve(m.map.size());
    for (const auto& [k, v] : m.map) keys.emplace_back(k);
    if (!unique(keys)) return false;
    if (!ok_shape) {
      // clear() frees the arrays without zeroing them, so they are wiped first.
      for (auto& [k, v] : m.map) wipe(v);
      m.map.clear();
      m.kind = JsonMember::Kind::Other;
    }
    return true;
  }

  // Any value, checked and dropped.
  bool skip(int depth) {
    // Each nested value passes one level more, so level 128 is still read and level 129 is
    // refused.
    if (depth > kMaxDepth) return fail("nesting too deep");
    ws();
    if (p_ == end_) return fail("unexpected end of text");
    switch (*p_) {
      case 'n': return literal("null");
      case 't': return literal("true");
      case 'f': return literal("false");
      case '"': {
        // The text is decoded only to check its escapes and UTF-8.
        std::string s;
        return string(s);
      }
      case '[': {
        ++p_;
        ws();
        if (p_ != end_ && *p_ == ']') {
          ++p_;
          return true;
        }
        while (true) {
          if (!skip(depth + 1)) return false;
          const Next next = after_item(']');
          if (next == Next::More) continue;
          if (next == Next::Bad) return false;
          return true;
        }
      }
      case '{': {
        ++p_;
        ws();
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          return true;
        }
        // The names are kept until the object closes, because duplicates are refused even inside a
        // value that is thrown away.
        std::vector<std::string> keys;
        while (true) {
          std::string key;
          ws();
          if (!string(key) || !colon()) return false;
          keys.push_back(std::move(key));
          if (!skip(depth + 1)) return false;
          const Next next = after_item('}');
          if (next == Next::More) continue;
          if (next == Next::Bad) return false;
          break;
        }
        std::vector<std::string_view> views(keys.begin(), keys.end());
        return unique(views);
      }
      default: {
        // Also catches characters that start no JSON value, which number() reports as an invalid
        // number.
        bool is_uint = false;
        std::uint64_t v = 0;
        return number(is_uint, v);
      }
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string error_;
};

}  // namespace

// Gives either the whole record or an error. On failure the byte arrays already read are wiped
// before the list is dropped.
Result<std::vector<JsonMember>> read_json_record(std::string_view text) {
  std::vector<JsonMember> members;
  members.reserve(10);
  Reader reader(text);
  if (!reader.record(members)) {
    wipe_members(members);
    return serialization_error(reader.error());
  }
  return members;
}

// Matches the members against a table of required fields. Names outside the table are ignored, and
// null counts as a wrong type. Targets are written as the members are met, so after an error some
// may already be filled and the caller should discard them all.
std::optional<CryptoError> read_record_fields(std::string_view json,
                                              std::initializer_list<RecordField> fields) {
  auto parsed = read_json_record(json);
  if (!parsed) return parsed.error();
  // Runs parallel to `fields`: `i` below counts table rows, not members.
  std::vector<bool> seen(fields.size(), false);
  for (auto& m : parsed.value()) {
    std::size_t i = 0;
    for (const RecordField& f : fields) {
      if (m.name == f.name) {
        if (f.text != nullptr) {
          if (m.kind != JsonMember::Kind::String)
            return serialization_error("invalid type for `" + m.name + "`");
          *f.text = std::move(m.text);
        } else {
          if (m.kind != JsonMember::Kind::Unsigned)
            return serialization_error("invalid type for `" + m.name + "`");
          *f.number = m.number;
        }
        seen[i] = true;
      }
      ++i;
    }
  }
  // Reports the first missing field in table order, whatever the order in the text.
  std::size_t i = 0;
  for (const RecordField& f : fields) {
    if (!seen[i++]) return serialization_error(std::string("missing field `") + f.name + "`");
  }
  return std::nullopt;
}

// Covers byte arrays held directly by a member and those inside a map, since either can hold key
// material.
void wipe_members(std::vector<JsonMember>& members) {
  for (auto& m : members) {
    wipe(m.bytes);
    for (auto& [k, v] : m.map) wipe(v);
  }
}

}  // namespace qn::crypto::detail
