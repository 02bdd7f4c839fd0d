#include <pthread.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <cstdlib>

#include "crypto_internal.h"

namespace qn::crypto {
namespace {

std::atomic<RandomSource*> g_source{nullptr};

// Nonces are drawn often (every message), so they come from a per-thread
// ChaCha20 generator seeded from the OS instead of a system call each. After
// every refill the generator's key is replaced by fresh output, so a later
// compromise of the thread's memory does not reveal earlier nonces.
class NonceGenerator {
 public:
  NonceGenerator() { randombytes_buf(key_, sizeof key_); }
  ~NonceGenerator() {
    sodium_memzero(key_, sizeof key_);
    sodium_memzero(buf_, sizeof buf_);
  }
  NonceGenerator(const NonceGenerator&) = delete;
  NonceGenerator& operator=(const NonceGenerator&) = delete;

  void fill(std::uint8_t* out, std::size_t len) {
    while (len > 0) {
      if (pos_ == sizeof buf_) refill();
      std::size_t n = std::min(len, sizeof buf_ - pos_);
      std::memcpy(out, buf_ + pos_, n);
      sodium_memzero(buf_ + pos_, n);
      pos_ += n;
      out += n;
      len -= n;
    }
  }

 private:
  void refill() {
    std::uint8_t block[sizeof key_ + sizeof buf_];
    randombytes_buf_deterministic(block, sizeof block, key_);
    std::memcpy(key_, block, sizeof key_);
    std::memcpy(buf_, block + sizeof key_, sizeof buf_);
    sodium_memzero(block, sizeof block);
    pos_ = 0;
  }

  std::uint8_t key_[randombytes_SEEDBYTES];
  std::uint8_t buf_[480];
  std::size_t pos_ = sizeof buf_;
};

// Each thread's generator lives on the heap, found through a thread key
// whose destructor wipes and frees it when the thread ends. It is not a
// thread-local object: with the Windows toolchain, such an object's storage is
// freed before its destructor runs at thread exit, and the wipe would write
// into freed memory.
NonceGenerator& thread_nonce_generator() {
  static const pthread_key_t key = [] {
    pthread_key_t made{};
    if (pthread_key_create(&made, [](void* p) { delete static_cast<NonceGenerator*>(p); }) != 0) {
      std::fputs("fatal: no thread key for the nonce generator\n", stderr);
      std::abort();
    }
    return made;
  }();
  auto* mine = static_cast<NonceGenerator*>(pthread_getspecific(key));
  if (mine == nullptr) {
    mine = new NonceGenerator;
    if (pthread_setspecific(key, mine) != 0) {
      std::fputs("fatal: cannot keep the thread's nonce generator\n", stderr);
      std::abort();
    }
  }
  return *mine;
}

}  // namespace

void set_random_source(RandomSource* source) { g_source.store(source); }

namespace detail {

void ensure_sodium() {
  // Nothing in the library can work without libsodium's primitives and its
  // random source, so a failure here ends the program.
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
  thread_nonce_generator().fill(out, 12);
}

}  // namespace detail
}  // namespace qn::crypto
