/*
 * Turns the build settings for safety numbers into the parameter object the crypto library takes.
 * The settings are checked while compiling, so the conversion at run time needs no error path, and
 * the result is built once and shared.
 */
#include "shell/commands/safety_params.h"

#include <string_view>

#include "build_config.h"

namespace qn {

namespace {

// Is constexpr so that the static_assert below can call it. The length is tested as well as the
// digits, because make_builtin_params indexes the text without checking its end.
constexpr bool valid_key_hex(std::string_view hex) {
  if (hex.size() != 32) return false;
  for (char c : hex)
    if (crypto::hex_digit_value(c) < 0) return false;
  return true;
}

// A wrong build setting must stop the build, not produce numbers that no
// other client can match.
static_assert(valid_key_hex(config::SAFETY_KEY_HEX),
              "the safety-number key must be 32 hex digits (128 bits)");
static_assert(config::SAFETY_REPETITIONS > 0, "the safety number needs at least one repetition");
static_assert(config::SAFETY_SHIFT1 < config::SAFETY_SHIFT2 && config::SAFETY_SHIFT2 < 64,
              "the safety-number shifts must satisfy D1 < D2 < 64");

crypto::SafetyNumberParams make_builtin_params() {
  crypto::SafetyNumberParams p;
  std::string_view hex = config::SAFETY_KEY_HEX;
  // Two digits make one byte, the high half first: "a7" gives 10 * 16 + 7 = 167.
  for (std::size_t i = 0; i < p.key.size(); ++i)
    p.key[i] = static_cast<std::uint8_t>(crypto::hex_digit_value(hex[2 * i]) * 16 +
                                         crypto::hex_digit_value(hex[2 * i + 1]));
  p.repetitions = config::SAFETY_REPETITIONS;
  p.shift1 = config::SAFETY_SHIFT1;
  p.shift2 = config::SAFETY_SHIFT2;
  return p;
}

}  // namespace

const crypto::SafetyNumberParams& builtin_safety_params() {
  // Initialised on the first call, which C++ makes safe between threads; the returned reference
  // stays valid from then on.
  static const crypto::SafetyNumberParams params = make_builtin_params();
  return params;
}

}  // namespace qn
