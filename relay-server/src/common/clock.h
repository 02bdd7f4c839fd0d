// Wall-clock time as the relay stamps and ages messages: Unix milliseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace qn::relay {

inline std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace qn::relay
