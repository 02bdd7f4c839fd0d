// `quillnest-release keygen KEYFILE`.
#pragma once

#include <filesystem>
#include <string>

namespace qn::release {

// Makes a new Ed25519 signing key, writes it to `key_file` (mode 0600, never
// over an existing file) and returns its public key text, the value of the
// client's build setting QN_RELEASE_PUBLIC_KEY. Empty with `error` set on failure.
std::string keygen(const std::filesystem::path& key_file, std::string& error);

}  // namespace qn::release
