/*
 * Hashes a file with OpenSSL in pieces of 64 KiB and returns the digest as hex. The handle and the
 * digest context belong to smart pointers, so each early return frees them. The error text is
 * written on failure and otherwise left as it was.
 */
#include "update/file_digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "quillnest_crypto.h"
#include "platform/file_io.h"

namespace qn {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::optional<std::string> file_sha256_hex(const std::filesystem::path& file, std::string& error) {
  std::unique_ptr<std::FILE, FileCloser> in(open_file(file, "rb"));
  if (!in) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    error = "SHA-256 is not available";
    return std::nullopt;
  }
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1) {
      error = "SHA-256 failed";
      return std::nullopt;
    }
    // A short read means end of file or an error, and ferror tells which; without it a broken read
    // would yield the digest of a truncated file. A file of exactly 65536 bytes takes a second
    // read, which returns 0.
    if (n < buffer.size()) {
      if (std::ferror(in.get())) {
        error = std::strerror(errno);
        return std::nullopt;
      }
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    error = "SHA-256 failed";
    return std::nullopt;
  }
  return crypto::hex_encode(digest, len);
}

}  // namespace qn
