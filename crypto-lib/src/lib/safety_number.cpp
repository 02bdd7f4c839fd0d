/*
 * Derives six groups of five digits from two texts, with the same result whichever text is passed
 * first. The texts are sorted, joined into one unit and fed repeatedly to a keyed SipHash; one
 * hash is taken after params.repetitions units and a second after one more. The groups are cut
 * from the two hashes, unshifted and at two shifts. Shifts out of range throw invalid_argument,
 * and OpenSSL failures throw runtime_error.
 */
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "quillnest_crypto.h"

namespace qn::crypto {

namespace {

struct MacDeleter {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

std::uint64_t finish(EVP_MAC_CTX* ctx) {
  unsigned char out[8];
  std::size_t len = 0;
  if (EVP_MAC_final(ctx, out, &len, sizeof out) != 1 || len != sizeof out)
    throw std::runtime_error("SipHash final failed");
  // SipHash emits its 64-bit result in little-endian byte order.
  std::uint64_t v = 0;
  // Goes from the last byte down so that out[0] ends up lowest: 01 followed by seven zero bytes
  // gives 1.
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

// The remainder is at most 99999, so five digits and the terminator fit the buffer. Short values
// keep their zeros: 42 becomes "00042".
std::string group(std::uint64_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%05u", static_cast<unsigned>(v % 100000));
  return buf;
}

}  // namespace

std::string safety_number(std::string_view a, std::string_view b, const SafetyNumberParams& params) {
  // Shifting a 64-bit value by 64 or more is undefined in C++.
  if (params.shift1 >= 64 || params.shift2 >= 64)
    throw std::invalid_argument("safety-number shifts must be below 64");
  // Texts compare as unsigned bytes, a prefix first: the order does not
  // depend on which side computes the number.
  const std::string_view lo = a < b ? a : b;
  const std::string_view hi = a < b ? b : a;
  std::string unit;
  unit.reserve(lo.size() + hi.size() + 2);
  // The bar marks where one text ends: "ab" with "c" gives "ab|c", but "a" with "bc" gives "a|bc".
  unit.append(lo).append("|").append(hi);
  unit.push_back(static_cast<char>(0xFF));

  std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
  if (!mac) throw std::runtime_error("SipHash is not available");
  MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) throw std::runtime_error("SipHash context failed");

  // The parameter array stores the addresses of these locals, so they must live until EVP_MAC_init
  // has read them.
  std::size_t size = 8;
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  OSSL_PARAM ps[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx.get(), params.key.data(), params.key.size(), ps) != 1)
    throw std::runtime_error("SipHash init failed");

  const auto* bytes = reinterpret_cast<const unsigned char*>(unit.data());
  // With zero repetitions h1 is the hash of empty input and h2 covers a single unit.
  for (unsigned i = 0; i < params.repetitions; ++i)
    if (EVP_MAC_update(ctx.get(), bytes, unit.size()) != 1)
      throw std::runtime_error("SipHash update failed");

  // Finalising ends a context, so h1 is taken from a copy and the original
  // goes on with one more unit for h2.
  MacCtx first(EVP_MAC_CTX_dup(ctx.get()));
  if (!first) throw std::runtime_error("SipHash copy failed");
  const std::uint64_t h1 = finish(first.get());
  if (EVP_MAC_update(ctx.get(), bytes, unit.size()) != 1)
    throw std::runtime_error("SipHash update failed");
  const std::uint64_t h2 = finish(ctx.get());

  const unsigned d1 = params.shift1;
  const unsigned d2 = params.shift2;
  // Both d2 groups come last, not beside their own hash. Two sides see equal numbers only if they
  // share this order.
  return group(h1) + " " + group(h1 >> d1) + " " + group(h2) + " " + group(h2 >> d1) + " " +
         group(h1 >> d2) + " " + group(h2 >> d2);
}

}  // namespace qn::crypto
