/*
 * Appends single JSON values to a string the caller owns: escaped strings, unsigned numbers, byte
 * arrays as lists of decimal numbers, and null for an absent array. The put functions only add at
 * the end of `out`, so commas between members, member names and braces are the caller's job. Byte
 * arrays go through a table of decimal texts built once, which spares a number conversion for each
 * byte.
 */
#include <charconv>

#include "crypto_internal.h"
#include "json_record.h"

namespace qn::crypto::detail {
namespace {

// "0," .. "255," as ready-made pieces: byte arrays are most of a state's text.
struct ByteTexts {
  // Four chars hold the longest text, "255". std::to_chars writes no terminating zero, so a piece
  // is only usable together with its length in `len`.
  char text[256][4];
  std::uint8_t len[256];
  ByteTexts() {
    for (int i = 0; i < 256; ++i) {
      auto r = std::to_chars(text[i], text[i] + 4, i);
      len[i] = static_cast<std::uint8_t>(r.ptr - text[i]);
    }
  }
};

const ByteTexts kByteTexts;

void put_utf8_replacement(std::string& out) { out += "\xEF\xBF\xBD"; }

}  // namespace

void json_put_string(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint8_t c = s[i];
    if (c >= 0x80) {
      // Copy whole valid sequences; anything else cannot appear in JSON text.
      std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      // The length guessed from the lead byte is checked against the end first, so the validator
      // is not given bytes past the text. A stray 0x80 gets n = 2, fails, and is replaced alone;
      // the scan resumes at the very next byte.
      if (i + n <= text.size() && is_valid_utf8(s + i, n)) {
        out.append(text.data() + i, n);
        i += n;
      } else {
        put_utf8_replacement(out);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void json_put_bytes(std::string& out, const std::uint8_t* data, std::size_t len) {
  // At most "255," per byte plus the brackets; written in place, then trimmed.
  const std::size_t start = out.size();
  // For the bytes 1 and 255 this makes room for 10 characters; "[1,255]" uses 7 and the last
  // resize drops the other 3.
  out.resize(start + 4 * len + 2);
  char* w = out.data() + start;
  *w++ = '[';
  for (std::size_t i = 0; i < len; ++i) {
    if (i != 0) *w++ = ',';
    const char* t = kByteTexts.text[data[i]];
    const std::uint8_t n = kByteTexts.len[data[i]];
    w[0] = t[0];
    if (n > 1) w[1] = t[1];
    if (n > 2) w[2] = t[2];
    w += n;
  }
  *w++ = ']';
  out.resize(static_cast<std::size_t>(w - out.data()));
}

void json_put_u64(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its error
  // code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void json_put_optional_bytes(std::string& out, const std::optional<Bytes>& bytes) {
  if (bytes) {
    json_put_bytes(out, bytes->data(), bytes->size());
  } else {
    out += "null";
  }
}

CryptoError serialization_error(std::string text) {
  return CryptoError(CryptoError::Kind::Serialization, std::move(text));
}

}  // namespace qn::crypto::detail
