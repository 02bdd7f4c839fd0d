#include <sodium.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "crypto_internal.h"

namespace qn::crypto {
namespace {

std::atomic<RandomSource*> g_source{nullptr};

}  // namespace

void set_random_source(RandomSource* source) { g_source.store(source); }

namespace detail {

void ensure_sodium() {
  // There is no safe way on without a working primitive set and random source.
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("fatal: the cryptography backend could not be initialised\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

// randombytes_buf reads the kernel's CSPRNG and aborts the process itself if
// that ever fails, which is the behaviour we want for key material.
void draw_key32(std::uint8_t out[32]) {
  ensure_sodium();
  if (RandomSource* s = g_source.load()) return s->key32(out);
  randombytes_buf(out, 32);
}

void draw_id16(std::uint8_t out[16]) {
  ensure_sodium();
  if (RandomSource* s = g_source.load()) return s->id16(out);
  randombytes_buf(out, 16);
}

void draw_nonce12(std::uint8_t out[12]) {
  ensure_sodium();
  if (RandomSource* s = g_source.load()) return s->nonce12(out);
  randombytes_buf(out, 12);
}

}  // namespace detail
}  // namespace qn::crypto
