// What a fuzz target asserts. A broken property aborts, so libFuzzer keeps
// the input as a crash and the corpus replay test fails on it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace qn::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  std::abort();
}

}  // namespace qn::fuzz

#define QN_FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::qn::fuzz::fail(#condition, __FILE__, __LINE__))
