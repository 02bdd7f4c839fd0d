// The release-signing key file: the one secret of the release process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "quillnest_crypto.h"

namespace qn::release {

// Writes a new key file with mode 0600. An existing file is never
// overwritten: a lost signing key cannot be made again. Empty on success,
// else the reason.
std::string write_key_file(const std::filesystem::path& file, const crypto::KeyPair& key);

// Reads a key file and checks that its two halves belong together (a
// signature made with the secret verifies with the public key). Absent with
// `error` set otherwise.
std::optional<crypto::KeyPair> read_key_file(const std::filesystem::path& file, std::string& error);

}  // namespace qn::release
