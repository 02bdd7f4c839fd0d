/*
 * Builds a random version 4 UUID from 16 drawn bytes, written as 32 lowercase or uppercase hex
 * digits, as hex_encode gives them, split 8-4-4-4-12 by hyphens.
 */
#include "crypto_internal.h"

namespace qn::crypto {

std::string new_message_id() {
  std::uint8_t b[16];
  detail::draw_id16(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex = hex_encode(b, sizeof b);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20, 12);
}

}  // namespace qn::crypto
