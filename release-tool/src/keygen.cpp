/*
 * Generates a key pair, saves it and returns the public half, wiping its own copy of the secret
 * whether or not saving worked.
 */
#include "keygen.h"

#include "key_file.h"

namespace qn::release {

std::string keygen(const std::filesystem::path& key_file, std::string& error) {
  crypto::KeyPair key = crypto::generate_ed25519_keypair();
  error = write_key_file(key_file, key);
  crypto::wipe(key.secret_hex);
  return error.empty() ? key.public_hex : std::string();
}

}  // namespace qn::release
