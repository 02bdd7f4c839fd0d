/*
 * Stores an Ed25519 key pair as a small JSON file and loads it again. Writing creates the file
 * exclusively, flushes it and reports failure as text, where an empty string means success.
 * Reading goes from cheap checks to costly ones: size, JSON shape, a trial signature, then file
 * permissions. A key is returned only after these have passed; otherwise `error` names the file
 * and the reason.
 */
#include "key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace qn::release {
namespace {

// In bytes. Compared before the file is opened, so a wrong path to something huge is not loaded
// into memory.
constexpr std::uintmax_t kMaxKeyFile = 4096;

// Uppercase digits are refused too, so a key has a single accepted spelling.
bool is_lower_hex(const std::string& s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string write_key_file(const std::filesystem::path& file, const crypto::KeyPair& key) {
  const std::string text =
      nlohmann::json{{"ed25519_public_key", key.public_hex}, {"ed25519_seed", key.secret_hex}}.dump(
          2) +
      "\n";
  // O_EXCL: refuses an existing file and a link planted in its place.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return file.string() + ": " + std::strerror(errno);
  bool ok = ::fchmod(fd, 0600) == 0;  // whatever the umask
  // write() may take only part of the text, so each round continues at `done`; a call interrupted
  // by a signal is simply repeated.
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(n);
  }
  if (ok) ok = ::fsync(fd) == 0;
  // Copied now because close() and unlink() below may overwrite errno.
  const std::string why = ok ? "" : std::strerror(errno);
  if (::close(fd) != 0 && ok) return file.string() + ": " + std::strerror(errno);
  // The file is this call's own, thanks to O_EXCL. Left behind, a partial one would make the next
  // attempt fail as already existing.
  if (!ok) {
    ::unlink(file.c_str());
    return file.string() + ": " + why;
  }
  return {};
}

std::optional<crypto::KeyPair> read_key_file(const std::filesystem::path& file,
                                             std::string& error) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) {
    error = file.string() + ": " + ec.message();
    return std::nullopt;
  }
  if (size > kMaxKeyFile) {
    error = file.string() + ": not a key file (too large)";
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    error = file.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // With exceptions off, bad JSON yields a discarded value; is_object() is false for it, so it
  // ends in the error below.
  const auto doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  const auto pub = doc.is_object() ? doc.find("ed25519_public_key") : doc.end();
  const auto seed = doc.is_object() ? doc.find("ed25519_seed") : doc.end();
  if (!doc.is_object() || pub == doc.end() || seed == doc.end() || !pub->is_string() ||
      !seed->is_string() || !is_lower_hex(*pub, 64) || !is_lower_hex(*seed, 64)) {
    error = file.string() + ": not a key file made by quillnest-release keygen";
    return std::nullopt;
  }
  crypto::KeyPair key{pub->get<std::string>(), seed->get<std::string>()};
  const std::string probe = crypto::hex_encode(std::string_view("key file check"));
  bool belong = false;
  // A failed signing leaves `belong` false and is reported like a mismatch.
  if (const auto sig = crypto::ed25519_sign(probe, key.secret_hex)) {
    const auto verdict = crypto::ed25519_verify(probe, sig.value(), key.public_hex);
    belong = verdict && verdict.value();
  }
  if (!belong) {
    error = file.string() + ": the public key does not belong to the secret key";
    return std::nullopt;
  }
  // A key other users can read may already be copied: refused, not used.
  struct stat st {};
  // 077 selects the group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0.
  if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    error = file.string() + ": readable by other users (chmod 600 it, and consider the key leaked)";
    return std::nullopt;
  }
  return key;
}

}  // namespace qn::release
