// The safety number two users compare to detect a man in the middle.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qn {

// The hash key and constants. Every client that is to show matching numbers
// must use the same values; the built-in ones come from the build settings.
struct SafetyNumberParams {
  std::array<std::uint8_t, 16> key{};
  unsigned repetitions = 0;  // R
  unsigned shift1 = 0;       // D1
  unsigned shift2 = 0;       // D2 (> D1, < 64)
};

const SafetyNumberParams& builtin_safety_params();

// Six groups of five digits separated by single blanks; the same for (a, b)
// and (b, a).
std::string safety_number(const std::string& a, const std::string& b);
std::string safety_number(const std::string& a, const std::string& b,
                          const SafetyNumberParams& params);

}  // namespace qn
