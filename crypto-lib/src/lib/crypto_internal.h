// Helpers shared by the library's sources; not part of the public interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quillnest_crypto.h"

namespace qn::crypto::detail {

using Key32 = std::array<std::uint8_t, 32>;

// Makes sure libsodium has picked its implementations; cheap after the first call.
void ensure_sodium();

// Random draws, routed through the installed source (the OS by default).
void draw_key32(std::uint8_t out[32]);
void draw_id16(std::uint8_t out[16]);
void draw_nonce12(std::uint8_t out[12]);

// Strict hex of a key, then the length test: HexDecode first, then InvalidKey
// with `length_text`. On success `out` holds the key.
std::optional<CryptoError> decode_key32(std::string_view hex, Key32& out,
                                        const char* length_text);

// X25519 of raw 32-byte inputs; a low-order point yields 32 zero bytes.
void x25519_raw(const std::uint8_t secret[32], const std::uint8_t pub[32], std::uint8_t out[32]);

// The public key of a raw X25519 secret.
void x25519_base(const std::uint8_t secret[32], std::uint8_t out[32]);

// Wipes a fixed-size secret when it goes out of scope.
template <class T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& target) : target_(target) {}
  ~WipeOnExit() { wipe(target_.data(), sizeof(*target_.data()) * target_.size()); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  T& target_;
};

bool is_valid_utf8(const std::uint8_t* data, std::size_t len);

}  // namespace qn::crypto::detail
