// Foreground output of commands: whole lines written at once and flushed, so
// they appear in order even when standard output is a pipe.
#pragma once

#include <cstdio>
#include <string>

namespace qn {

inline void print_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

inline void print_err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace qn
