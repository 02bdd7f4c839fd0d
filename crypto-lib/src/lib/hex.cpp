/*
 * Converts between bytes and hex text, with a strict decoder that explains the first fault and a
 * lenient one that drops what it can't read. The key decoder builds on the strict one and adds the
 * length test. Decoded bytes may be secret, so the strict paths wipe their temporary buffers
 * before giving up or returning.
 */
#include <algorithm>
#include <string>

#include "crypto_internal.h"

namespace qn::crypto {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// The offending character as the user should see it: a whole UTF-8 sequence
// when one starts here, otherwise the single byte read as a code point.
std::string shown_char(std::string_view text, std::size_t pos) {
  auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  // Bytes 0x80 to 0xC1 can't start a UTF-8 sequence and get length 0; a wrong guess for higher
  // bytes is caught by the validity check below.
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len != 0 && pos + len <= text.size() &&
      detail::is_valid_utf8(reinterpret_cast<const std::uint8_t*>(text.data() + pos), len)) {
    return std::string(text.substr(pos, len));
  }
  // Encodes the byte as a two-byte code point so that the error text stays valid UTF-8: 0xFF
  // becomes C3 BF.
  std::string out;
  out += static_cast<char>(0xC0 | (c >> 6));
  out += static_cast<char>(0x80 | (c & 0x3F));
  return out;
}

}  // namespace

std::string hex_encode(const std::uint8_t* data, std::size_t len) {
  std::string out(len * 2, '\0');
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

std::string hex_encode(const Bytes& bytes) { return hex_encode(bytes.data(), bytes.size()); }

std::string hex_encode(std::string_view bytes) {
  return hex_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return CryptoError(CryptoError::Kind::HexDecode, "Odd number of digits");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit_value(text[i]);
    int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      std::size_t bad = hi < 0 ? i : i + 1;
      // Digits decoded before the bad one may be part of a key.
      wipe(out);
      return CryptoError(CryptoError::Kind::HexDecode,
                         "Invalid character '" + shown_char(text, bad) + "' at position " +
                             std::to_string(bad));
    }
    out[i / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

Bytes hex_decode_lenient(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2 + 1);
  std::size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = hex_digit_value(text[i]);
    int lo = hex_digit_value(text[i + 1]);
    if (hi >= 0 && lo >= 0) out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  // The odd last digit becomes a byte of its own: "1g2" loses the pair "1g" and gives the single
  // byte 0x02.
  if (i < text.size()) {
    int v = hex_digit_value(text[i]);
    if (v >= 0) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

namespace detail {

std::optional<CryptoError> decode_key32(std::string_view hex, Key32& out, const char* length_text) {
  auto decoded = hex_decode(hex);
  if (!decoded) return decoded.error();
  Bytes& bytes = decoded.value();
  std::optional<CryptoError> err;
  if (bytes.size() != 32) {
    err = CryptoError(CryptoError::Kind::InvalidKey, length_text);
  } else {
    std::copy(bytes.begin(), bytes.end(), out.begin());
  }
  // Runs for the right and the wrong length alike; `out` is written only when the length is 32.
  wipe(bytes);
  return err;
}

}  // namespace detail
}  // namespace qn::crypto
