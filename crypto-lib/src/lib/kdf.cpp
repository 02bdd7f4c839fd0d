#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "crypto_internal.h"

namespace qn::crypto {
namespace {

[[noreturn]] void backend_failure(const char* what) {
  // Only a broken OpenSSL installation, or an output length past HKDF's limit
  // of 255 blocks (the library asks for 32 or 64 bytes), gets here.
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

EVP_KDF* hkdf_algorithm() {
  static EVP_KDF* kdf = [] {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
    if (k == nullptr) backend_failure("HKDF is not available");
    return k;
  }();
  return kdf;
}

}  // namespace

Bytes hkdf_derive(const Bytes& ikm, std::string_view info, std::size_t length,
                  const std::optional<Bytes>& salt) {
  if (length == 0) return {};
  static const std::uint8_t kZeroSalt[32] = {};
  // OpenSSL refuses a null pointer even with length zero, and empty inputs are
  // valid HKDF inputs, so every pointer handed over is a real one.
  static std::uint8_t kEmpty[1] = {0};
  auto ptr = [](const void* p) { return p != nullptr ? const_cast<void*>(p) : kEmpty; };

  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf_algorithm());
  if (ctx == nullptr) backend_failure("HKDF context allocation failed");
  char digest[] = "SHA256";
  const std::uint8_t* salt_data = salt ? salt->data() : kZeroSalt;
  std::size_t salt_len = salt ? salt->size() : sizeof kZeroSalt;
  // OpenSSL wants non-const pointers in its parameter list; it only reads them.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt_data), salt_len),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) backend_failure("HKDF derivation failed");
  return out;
}

Bytes hmac_digest(const Bytes& key, const Bytes& data) {
  detail::ensure_sodium();
  Bytes out(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

Bytes sha256(const std::uint8_t* data, std::size_t len) {
  detail::ensure_sodium();
  Bytes out(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(out.data(), data, len);
  return out;
}

}  // namespace qn::crypto
